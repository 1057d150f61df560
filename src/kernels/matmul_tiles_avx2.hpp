// AVX2 column tiles of the integer kernels. Included by the AVX2 file and by
// the AVX-512 file (for the 8-column remainder blocks); internal linkage keeps
// each file's copy compiled with its own flags.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/matmul_common.hpp"
#include "kernels/simd_avx2.hpp"

namespace talvek::tiles {
namespace {

// Raw-nibble products of one run of 8 positions for 8 columns, added to isum.
// Lane c of w holds nibbles n0..n7 of column c; the activation pairs come
// broadcast as 32-bit lanes (a[2p] low, a[2p+1] high), so one madd forms
// n(2p)*a[2p] + n(2p+1)*a[2p+1]. The -8 offset is applied once per group.
inline __m256i int4_row8(__m256i w, __m256i b01, __m256i b23, __m256i b45, __m256i b67, __m256i isum) {
  const __m256i m0f = _mm256_set1_epi32(0x0F0F0F0F);
  const __m256i m000f = _mm256_set1_epi32(0x000F000F);
  const __m256i v = _mm256_and_si256(w, m0f);                         // n0 n2 n4 n6
  const __m256i u = _mm256_and_si256(_mm256_srli_epi32(w, 4), m0f);   // n1 n3 n5 n7
  const __m256i x = _mm256_blend_epi16(v, _mm256_slli_epi32(u, 16), 0xAA);  // n0|n2<<8, n1|n3<<8
  const __m256i y = _mm256_blend_epi16(_mm256_srli_epi32(v, 16), u, 0xAA);  // n4|n6<<8, n5|n7<<8
  isum = _mm256_add_epi32(isum, _mm256_madd_epi16(_mm256_and_si256(x, m000f), b01));
  isum = _mm256_add_epi32(isum, _mm256_madd_epi16(_mm256_srli_epi16(x, 8), b23));
  isum = _mm256_add_epi32(isum, _mm256_madd_epi16(_mm256_and_si256(y, m000f), b45));
  isum = _mm256_add_epi32(isum, _mm256_madd_epi16(_mm256_srli_epi16(y, 8), b67));
  return isum;
}

inline uint32_t group_sum(const uint32_t* asums, const int16_t* a, std::size_t g, std::size_t gs) {
  if (asums != nullptr) return asums[g];
  uint32_t s = 0;
  for (std::size_t i = 0; i < gs; ++i) s += static_cast<uint32_t>(static_cast<int32_t>(a[g * gs + i]));
  return s;
}

// acc = fma(float(isum), s_w * s_a, acc) for 8 columns.
inline __m256 finish8(__m256 acc, __m256i isum, const uint16_t* scale_row, __m256 vsa) {
  const __m256 factor = _mm256_mul_ps(load_bf16x8(scale_row), vsa);
  return _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), factor, acc);
}

// B blocks of 8 columns starting at absolute column col.
template <int B>
inline void int4_tile(const uint32_t* packed, const uint16_t* scales, const int16_t* a, const float* sa,
                      float* out, std::size_t n_total, std::size_t col, std::size_t groups, std::size_t gs,
                      const uint32_t* asums) {
  __m256 acc[B];
  for (int b = 0; b < B; ++b) acc[b] = _mm256_setzero_ps();
  const std::size_t runs = gs / 8;
  for (std::size_t g = 0; g < groups; ++g) {
    __m256i isum[B];
    for (int b = 0; b < B; ++b) isum[b] = _mm256_setzero_si256();
    for (std::size_t j = 0; j < runs; ++j) {
      const std::size_t row = g * runs + j;
      const int16_t* ap = a + row * 8;
      const __m256i b01 = _mm256_set1_epi32(mm::load_i32(ap));
      const __m256i b23 = _mm256_set1_epi32(mm::load_i32(ap + 2));
      const __m256i b45 = _mm256_set1_epi32(mm::load_i32(ap + 4));
      const __m256i b67 = _mm256_set1_epi32(mm::load_i32(ap + 6));
      const uint32_t* p = packed + row * n_total + col;
      for (int b = 0; b < B; ++b) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * b));
        isum[b] = int4_row8(w, b01, b23, b45, b67, isum[b]);
      }
    }
    const __m256i off = _mm256_set1_epi32(static_cast<int32_t>(8u * group_sum(asums, a, g, gs)));
    const __m256 vsa = _mm256_set1_ps(sa[g]);
    const uint16_t* srow = scales + g * n_total + col;
    for (int b = 0; b < B; ++b) acc[b] = finish8(acc[b], _mm256_sub_epi32(isum[b], off), srow + 8 * b, vsa);
  }
  for (int b = 0; b < B; ++b) _mm256_storeu_ps(out + 8 * b, acc[b]);
}

// Signed bytes of rows k and k+1 for 8 columns, interleaved and widened to
// (w[k][c], w[k+1][c]) pairs of 16 bits.
inline __m256i int8_pairs8(const int8_t* r0, const int8_t* r1) {
  const __m128i x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0));
  const __m128i x1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1));
  return _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1));
}

// U16 units of 16 columns, then (if Tail8) one unit of 8 columns.
template <int U16, bool Tail8>
inline void int8_tile(const int8_t* bytes, const uint16_t* scales, const int16_t* a, const float* sa, float* out,
                      std::size_t n_total, std::size_t col, std::size_t groups, std::size_t gs) {
  constexpr int NA = 2 * U16 + (Tail8 ? 1 : 0);
  __m256 acc[NA];
  for (int i = 0; i < NA; ++i) acc[i] = _mm256_setzero_ps();
  for (std::size_t g = 0; g < groups; ++g) {
    __m256i isum[NA];
    for (int i = 0; i < NA; ++i) isum[i] = _mm256_setzero_si256();
    for (std::size_t kk = g * gs; kk < g * gs + gs; kk += 2) {
      const __m256i bc = _mm256_set1_epi32(mm::load_i32(a + kk));
      const int8_t* r0 = bytes + kk * n_total + col;
      const int8_t* r1 = r0 + n_total;
      for (int u = 0; u < U16; ++u) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 16 * u));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 16 * u));
        const __m256i lo = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1));
        const __m256i hi = _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(x0, x1));
        isum[2 * u] = _mm256_add_epi32(isum[2 * u], _mm256_madd_epi16(lo, bc));
        isum[2 * u + 1] = _mm256_add_epi32(isum[2 * u + 1], _mm256_madd_epi16(hi, bc));
      }
      if constexpr (Tail8) {
        const __m256i w = int8_pairs8(r0 + 16 * U16, r1 + 16 * U16);
        isum[NA - 1] = _mm256_add_epi32(isum[NA - 1], _mm256_madd_epi16(w, bc));
      }
    }
    const __m256 vsa = _mm256_set1_ps(sa[g]);
    const uint16_t* srow = scales + g * n_total + col;
    for (int i = 0; i < NA; ++i) acc[i] = finish8(acc[i], isum[i], srow + 8 * i, vsa);
  }
  for (int i = 0; i < NA; ++i) _mm256_storeu_ps(out + 8 * i, acc[i]);
}

inline void zero_fill(float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f;
}

}  // namespace
}  // namespace talvek::tiles
