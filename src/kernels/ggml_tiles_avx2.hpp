// The AVX2 vector traits of the GGML tile kernels (ggml_tiles_body.hpp): 8
// rows per register, a tile's 16 rows in two groups. The lane sums run on
// the 16-bit multiply-add of int16 pairs: lane values (#0, #2) and (#1, #3)
// against the activation pairs that prep lays out, Q6_K's offset added as
// -32 sum(x) per lane. Included by the AVX2 level's file only.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/ggml_tiles.hpp"

namespace talvek::gtiles {
namespace {

using ggml_tiles::LaneAct;
using ggml_tiles::LaneOrder;
using ggml_tiles::Weights;

struct Ymm {
  using I = __m256i;
  using F = __m256;
  static constexpr std::size_t kRows = 8, kBytes = 32;

  static I load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint8_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static I bcast(const int32_t& v) { return _mm256_set1_epi32(v); }
  static F f16(const uint8_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
  static F u8f(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static F s8f(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static F bcastf(float x) { return _mm256_set1_ps(x); }
  static F zerof() { return _mm256_setzero_ps(); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F cvt(I v) { return _mm256_cvtepi32_ps(v); }
  static void storef(float* p, F v) { _mm256_storeu_ps(p, v); }

  static I and8(I v, uint8_t m) { return _mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>(m))); }
  static I or_(I a, I b) { return _mm256_or_si256(a, b); }
  template <int N>
  static I srl16(I v) {
    return _mm256_srli_epi16(v, N);
  }
  static I lo_nibbles(I p) { return and8(p, 0x0F); }
  static I hi_nibbles(I p) { return and8(_mm256_srli_epi16(p, 4), 0x0F); }
  template <int S>
  static I with_bits(I w, I h, uint8_t m) {
    I moved = h;
    if constexpr (S > 0) moved = _mm256_slli_epi32(h, S);
    if constexpr (S < 0) moved = _mm256_srli_epi32(h, -S);
    return _mm256_or_si256(w, and8(moved, m));
  }

  template <Weights K>
  [[gnu::always_inline]] static I isum(I w, const LaneAct& a, int l) {
    I w02, w13;
    if constexpr (K == Weights::Signed) {
      w02 = _mm256_srai_epi16(_mm256_slli_epi16(w, 8), 8);
      w13 = _mm256_srai_epi16(w, 8);
    } else {
      w02 = _mm256_and_si256(w, _mm256_set1_epi32(0x00FF00FF));
      w13 = _mm256_srli_epi16(w, 8);
    }
    const I t = _mm256_add_epi32(_mm256_madd_epi16(w02, bcast(a.a[l])), _mm256_madd_epi16(w13, bcast(a.b[l])));
    if constexpr (K == Weights::Offset32) return _mm256_add_epi32(t, bcast(a.c[l]));
    return t;
  }

  template <LaneOrder L, Weights K>
  static void prep(const int16_t* x, std::size_t blocks, LaneAct* out) {
    for (std::size_t j = 0; j < blocks; ++j) {
      const int16_t* xj = x + 32 * j;
      LaneAct& r = out[j];
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xj));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xj + 16));
      __m256i pa, pb;
      if constexpr (L == LaneOrder::Q4) {
        // (x[2l], x[16+2l]) and (x[2l+1], x[17+2l])
        pa = _mm256_blend_epi16(x0, _mm256_slli_epi32(x1, 16), 0xAA);
        pb = _mm256_blend_epi16(_mm256_srli_epi32(x0, 16), x1, 0xAA);
      } else {
        // (x[4l], x[4l+2]) and (x[4l+1], x[4l+3]): within each 128-bit half,
        // the even words of its two lanes, then the odd ones.
        const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9,
                                               12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
        const __m256i s0 = _mm256_shuffle_epi8(x0, split), s1 = _mm256_shuffle_epi8(x1, split);
        // s0 = [a0 a1 b0 b1 | a2 a3 b2 b3], s1 the same for lanes 4-7 (dwords)
        pa = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(s0, s1), 0xD8);
        pb = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(s0, s1), 0xD8);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.a), pa);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.b), pb);
      if constexpr (K == Weights::Offset32) {
        const __m256i ones = _mm256_set1_epi16(1);
        const __m256i sums = _mm256_add_epi32(_mm256_madd_epi16(pa, ones), _mm256_madd_epi16(pb, ones));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.c),
                            _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(sums, 5)));
      }
    }
  }
};

}  // namespace
}  // namespace talvek::gtiles
