/*
 * Measures read bandwidth with worker threads that each stream a fixed slice of one page-aligned
 * buffer. The workers park on the generation_ counter. measure bumps it to release one pass, waits
 * until finished_ reaches the thread count, and times that interval. stop sets stop_ and bumps
 * generation_ so the workers return, then joins them and frees the buffer.
 */
#include "platform/read_probe.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "core/errors.hpp"
#include "kernels/stream_read.hpp"

namespace talvek {

ReadProbe::ReadProbe(unsigned threads, std::size_t bytes) : threads_(threads) {
  TALVEK_CHECK(threads > 0, "a read probe needs at least one thread");
  // Whole 4 KiB pages per thread.
  const std::size_t per = bytes / threads / 4096 * 4096;
  TALVEK_CHECK(per > 0, "a read probe needs at least one page per thread, {} bytes for {} threads", bytes, threads);
  bytes_ = per * threads;
  buf_ = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes_));
  TALVEK_CHECK(buf_ != nullptr, "cannot allocate the probe's {} bytes", bytes_);
  (void)madvise(buf_, bytes_, MADV_HUGEPAGE);
  // Writing one byte per page faults each page in before any timing.
  for (std::size_t i = 0; i < bytes_; i += 4096) buf_[i] = static_cast<uint8_t>(i >> 12);  // fault every page in
  workers_.reserve(threads);
  try {
    for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this, t] { run(t); });
  } catch (...) {
    // If a thread fails to start, the ones already running are stopped and joined before the
    // exception continues.
    stop();
    throw;
  }
}

ReadProbe::~ReadProbe() { stop(); }

void ReadProbe::stop() {
  stop_ = true;
  generation_.fetch_add(1);
  generation_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
  std::free(buf_);
  buf_ = nullptr;
}

void ReadProbe::run(unsigned index) {
  const std::size_t per = bytes_ / threads_;
  uint32_t seen = 0;
  while (true) {
    // seen starts at 0, matching the initial generation, so each worker waits for the first
    // release.
    generation_.wait(seen);  // parked until the next pass
    seen = generation_.load();
    if (stop_) return;
    // Accumulating into sink_ makes every pass's result observable.
    sink_ += stream_read(buf_ + index * per, per);
    finished_.fetch_add(1);
    finished_.notify_all();
  }
}

double ReadProbe::measure(int passes) {
  using Clock = std::chrono::steady_clock;
  const auto n = static_cast<uint32_t>(threads_);
  double best = 0.0;
  TALVEK_CHECK(passes > 0, "a measurement needs at least one pass");
  for (int p = 0; p < passes; ++p) {
    // Resetting the counter before the release means only this pass's completions are counted.
    finished_ = 0;
    const auto t0 = Clock::now();
    generation_.fetch_add(1);
    generation_.notify_all();
    // Rewaits until all threads report, since a wake may come after only some of them have
    // finished.
    for (uint32_t done = finished_.load(); done < n; done = finished_.load()) finished_.wait(done);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes_) / secs / 1e9);
  }
  return best;
}

}  // namespace talvek
