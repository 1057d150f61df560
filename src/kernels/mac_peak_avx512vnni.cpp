// The multiply-add peak loop with vpdpwssd on 512 bits. Built with AVX-512 VNNI flags.
#include <immintrin.h>

#include "kernels/mac_peak.hpp"

namespace talvek::avx512vnni {

uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs) {
  constexpr int kAcc = 16;
  __m512i acc[kAcc];
  for (int i = 0; i < kAcc; ++i) acc[i] = _mm512_set1_epi32(i);
  __m512i a = _mm512_set1_epi32(0x00030001), b = _mm512_set1_epi32(0x00020005);
  for (uint64_t it = 0; it < iterations; ++it) {
    for (int i = 0; i < kAcc; ++i) acc[i] = _mm512_dpwssd_epi32(acc[i], a, b);
    __asm__ volatile("" : "+v"(a), "+v"(b));  // keeps the loop from being folded away
  }
  uint64_t sink = 0;
  for (int i = 0; i < kAcc; ++i) sink += static_cast<uint64_t>(_mm512_reduce_add_epi32(acc[i]));
  macs = iterations * kAcc * 16 * 2;
  return sink;
}

}  // namespace talvek::avx512vnni
