// The AVX2 vector traits of the one-token tile kernels
// (matvec_tiles_body.hpp): 8 columns per register, four registers (half a
// tile row) at once. With AVX-VNNI, INT4 runs on the byte scheme and INT8 on
// the 16-bit dot product (see matvec_traits_avx512.hpp for the schemes).
// Included by the AVX2 levels' files only.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/simd_avx2.hpp"

namespace talvek::tilebody {
namespace {

template <bool Vnni>
struct Ymm {
  using V = __m256i;
  static constexpr int kLanes = 8;
  static constexpr int kUnits = 4;
  // The INT4 group sums of one vector of columns: the byte scheme's high and
  // low parts, or the 16-bit scheme's one sum.
  struct Acc {
    V hi, lo;
  };
  struct Bcast4 {
    V b[4];
  };

  static V zero() { return _mm256_setzero_si256(); }
  static Acc zero_acc() { return {zero(), zero()}; }
  static V bcast(int32_t x) { return _mm256_set1_epi32(x); }
  [[gnu::always_inline]] static Bcast4 bcast4(const int32_t* act4) {
    return {{bcast(act4[0]), bcast(act4[1]), bcast(act4[2]), bcast(act4[3])}};
  }

  [[gnu::always_inline]] static void int4_step(const uint8_t* p, const Bcast4& b, Acc& acc) {
    const V w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if constexpr (Vnni) {
      const V m = _mm256_set1_epi8(0x0F);
      const V ne = _mm256_and_si256(w, m), no = _mm256_and_si256(_mm256_srli_epi32(w, 4), m);
      acc.hi = _mm256_dpbusd_avx_epi32(acc.hi, ne, b.b[0]);
      acc.hi = _mm256_dpbusd_avx_epi32(acc.hi, no, b.b[2]);
      acc.lo = _mm256_dpbusd_avx_epi32(acc.lo, b.b[1], ne);
      acc.lo = _mm256_dpbusd_avx_epi32(acc.lo, b.b[3], no);
    } else {
      const V m = _mm256_set1_epi16(0x000F);
      acc.hi = _mm256_add_epi32(acc.hi, _mm256_madd_epi16(_mm256_and_si256(w, m), b.b[0]));
      acc.hi = _mm256_add_epi32(acc.hi, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(w, 4), m), b.b[1]));
      acc.hi = _mm256_add_epi32(acc.hi, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(w, 8), m), b.b[2]));
      acc.hi = _mm256_add_epi32(acc.hi, _mm256_madd_epi16(_mm256_srli_epi16(w, 12), b.b[3]));
    }
  }
  static V int4_sums(const Acc& acc) {
    if constexpr (Vnni)
      return _mm256_add_epi32(_mm256_slli_epi32(acc.hi, 8), acc.lo);
    else
      return acc.hi;
  }

  [[gnu::always_inline]] static V int8_step(const uint8_t* p, V b, V acc) {
    const V w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if constexpr (Vnni)
      return _mm256_dpwssd_avx_epi32(acc, w, b);
    else
      return _mm256_add_epi32(acc, _mm256_madd_epi16(w, b));
  }

  [[gnu::always_inline]] static void fold(float* out, V sums, int32_t off, const uint16_t* scales, float sa) {
    const __m256i isum = _mm256_sub_epi32(sums, _mm256_set1_epi32(off));
    const __m256 factor = _mm256_mul_ps(load_bf16x8(scales), _mm256_set1_ps(sa));
    _mm256_storeu_ps(out, _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), factor, _mm256_loadu_ps(out)));
  }
};

}  // namespace
}  // namespace talvek::tilebody
