// Timing and the DRAM read-bandwidth probe shared by the C++ benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Streams a buffer much larger than the caches with `threads` threads and
// returns the read bandwidth in GB/s (10^9 bytes per second).
class DramProbe {
 public:
  explicit DramProbe(std::size_t bytes = std::size_t{1} << 30);
  double measure(unsigned threads);

 private:
  std::vector<uint64_t> buf_;
};

}  // namespace bench
