// The multiply-add peak loop with vpmaddwd + vpaddd on 256 bits. Built with AVX2 flags.
#include <immintrin.h>

#include "kernels/mac_peak.hpp"
#include "kernels/mac_peak_body.hpp"

namespace talvek::avx2 {

namespace {
struct Vec {
  using Reg = __m256i;
  static constexpr int kAcc = 12;  // of the 16 ymm registers, with a and b
  static constexpr int kLanes = 8;
  static Reg set1(int v) { return _mm256_set1_epi32(v); }
  static Reg step(Reg acc, Reg a, Reg b) { return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b)); }
  static int first(Reg v) { return _mm256_extract_epi32(v, 0); }
};
}  // namespace

uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs) { return mac_peak_body<Vec>(iterations, macs); }

}  // namespace talvek::avx2
