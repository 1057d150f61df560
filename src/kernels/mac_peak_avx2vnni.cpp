// The multiply-add peak loop with vpdpwssd on 256 bits (AVX-VNNI). Built with AVX2 + AVX-VNNI flags.
#include <immintrin.h>

#include "kernels/mac_peak.hpp"

namespace talvek::avx2vnni {

uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs) {
  constexpr int kAcc = 12;  // of the 16 ymm registers, with a and b
  __m256i acc[kAcc];
  for (int i = 0; i < kAcc; ++i) acc[i] = _mm256_set1_epi32(i);
  __m256i a = _mm256_set1_epi32(0x00030001), b = _mm256_set1_epi32(0x00020005);
  for (uint64_t it = 0; it < iterations; ++it) {
    for (int i = 0; i < kAcc; ++i) acc[i] = _mm256_dpwssd_avx_epi32(acc[i], a, b);
    __asm__ volatile("" : "+v"(a), "+v"(b));  // keeps the loop from being folded away
  }
  uint64_t sink = 0;
  for (int i = 0; i < kAcc; ++i) sink += static_cast<uint64_t>(_mm256_extract_epi32(acc[i], 0));
  macs = iterations * kAcc * 8 * 2;
  return sink;
}

}  // namespace talvek::avx2vnni
