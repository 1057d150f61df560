// Timing, options and the read-bandwidth probes shared by the C++ benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/read_probe.hpp"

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

// Options every C++ benchmark takes: --pairs N, --isa NAME and --bits N to
// run one path only. take() consumes argv[i] (and its value) if it is one.
struct Options {
  int pairs;
  const char* isa = nullptr;
  unsigned bits = 0;

  bool take(int& i, int argc, char** argv) {
    if (i + 1 >= argc) return false;
    if (!std::strcmp(argv[i], "--pairs")) pairs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--isa")) isa = argv[++i];
    else if (!std::strcmp(argv[i], "--bits")) bits = static_cast<unsigned>(std::atoi(argv[++i]));
    else return false;
    return true;
  }
  bool wants_isa(const char* name) const { return isa == nullptr || !std::strcmp(isa, name); }
  bool wants_bits(unsigned b) const { return bits == 0 || bits == b; }
};

// The read-bandwidth probe at each thread count, made on first use (its
// threads then wait parked between measurements).
class Probes {
 public:
  double measure(unsigned threads) {
    auto& p = probes_[threads];
    if (!p) p = std::make_unique<talvek::ReadProbe>(threads);
    return p->measure(3);
  }

 private:
  std::map<unsigned, std::unique_ptr<talvek::ReadProbe>> probes_;
};

}  // namespace bench
