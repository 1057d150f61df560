// The read-bandwidth probe that every bandwidth ratio of the benchmarks, the
// demo and the console tool is measured against: `threads` threads, started
// once and parked between measurements, each stream their share of a buffer
// (2 GiB by default, beyond any cache) with the widest loads the processor
// has (kernels/stream_read, whatever the TALVEK_SIMD cap); a
// measurement releases them together and times until the last one is done,
// best of `passes` passes. GB/s are 10^9 bytes per second.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace talvek {

class ReadProbe {
 public:
  explicit ReadProbe(unsigned threads, std::size_t bytes = std::size_t{2} << 30);
  ~ReadProbe();
  ReadProbe(const ReadProbe&) = delete;
  ReadProbe& operator=(const ReadProbe&) = delete;

  // Best of `passes` passes over the whole buffer, in GB/s.
  double measure(int passes = 3);
  unsigned threads() const { return threads_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void run(unsigned index);
  void stop();  // ends and joins the threads, frees the buffer
  unsigned threads_;
  std::size_t bytes_;  // a whole number of pages per thread
  uint8_t* buf_ = nullptr;
  std::vector<std::thread> workers_;
  std::atomic<uint32_t> generation_{0};  // bumped to release a pass (or to stop)
  std::atomic<uint32_t> finished_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
};


}  // namespace talvek
