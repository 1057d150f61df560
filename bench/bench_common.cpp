/*
 * Measures read bandwidth: the constructor touches the buffer's pages once, then measure() splits
 * it among new threads that each XOR their slice and returns GB/s from the bytes read and the
 * elapsed time.
 */
#include "bench_common.hpp"

#include <immintrin.h>

#include <atomic>
#include <thread>

namespace bench {

DramProbe::DramProbe(std::size_t bytes) : buf_(bytes / 8) {
  // Writes every 512th word, one per 4 KiB, so pages are touched before timing.
  for (std::size_t i = 0; i < buf_.size(); i += 512) buf_[i] = i;  // fault the pages in
}

namespace {
uint64_t read_range(const uint64_t* p, std::size_t n) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    acc0 = _mm256_xor_si256(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    acc1 = _mm256_xor_si256(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
  }
  acc0 = _mm256_xor_si256(acc0, acc1);
  return static_cast<uint64_t>(_mm256_extract_epi64(acc0, 0));
}
}  // namespace

double DramProbe::measure(unsigned threads) {
  std::atomic<uint64_t> sink{0};
  // Rounded down to whole 8-word steps; e.g. 1000 words over 3 threads gives 328.
  const std::size_t per = buf_.size() / threads / 8 * 8;
  const double t0 = now();
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back([&, t] { sink += read_range(buf_.data() + t * per, per); });
  for (auto& t : ts) t.join();
  const double dt = now() - t0;
  // Adding `sink & 0` changes nothing but keeps the XOR results in use.
  return static_cast<double>(per * threads * 8) / dt / 1e9 + static_cast<double>(sink.load() & 0);
}

}  // namespace bench
