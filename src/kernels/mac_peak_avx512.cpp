// The multiply-add peak loop with vpmaddwd + vpaddd on 512 bits. Built with AVX-512 flags.
#include <immintrin.h>

#include "kernels/mac_peak.hpp"
#include "kernels/mac_peak_body.hpp"

namespace talvek::avx512 {

namespace {
struct Vec {
  using Reg = __m512i;
  static constexpr int kAcc = 16;
  static constexpr int kLanes = 16;
  static Reg set1(int v) { return _mm512_set1_epi32(v); }
  static Reg step(Reg acc, Reg a, Reg b) { return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b)); }
  static int first(Reg v) { return _mm512_reduce_add_epi32(v); }
};
}  // namespace

uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs) { return mac_peak_body<Vec>(iterations, macs); }

}  // namespace talvek::avx512
