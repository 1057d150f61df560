// The AVX-512 vector traits of the GGML tile kernels (ggml_tiles_body.hpp):
// 16 rows per register, a tile's rows in one group.
//
// With VNNI the lane sums run on byte dot products: the activation split into
// signed high bytes h and unsigned low bytes l (x = 256 h + l), per lane
//   isum = (dpbusd(c, w', h) << 8) + dpbusd(l, w)
// with w' the weights as unsigned bytes and c the offset that makes them so:
// Q6_K's q (0..63) for q - 32 with c = -32 sum(h), Q8_0's w + 128 with
// c = -128 sum(h), both per lane (prep); the low product takes the signed
// weights (q - 32, w), the nibble types' values are both. Without VNNI, on
// the 16-bit multiply-add of int16 pairs: lane values (#0, #2) and (#1, #3)
// against the activation pairs (prep), Q6_K's offset added as -32 sum(x).
// Included by the AVX-512 levels' files only.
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

template <bool Vnni>
struct Zmm {
  using I = __m512i;
  using F = __m512;
  static constexpr std::size_t kRows = 16, kBytes = 64;

  static I load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint8_t* p, I v) { _mm512_storeu_si512(p, v); }
  static I bcast(const int32_t& v) { return _mm512_set1_epi32(v); }
  static F f16(const uint8_t* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
  static F u8f(const uint8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  static F s8f(const uint8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }
  static F bcastf(float x) { return _mm512_set1_ps(x); }
  static F zerof() { return _mm512_setzero_ps(); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F cvt(I v) { return _mm512_cvtepi32_ps(v); }
  static void storef(float* p, F v) { _mm512_storeu_ps(p, v); }

  static I and8(I v, uint8_t m) { return _mm512_and_si512(v, _mm512_set1_epi8(static_cast<char>(m))); }
  static I or_(I a, I b) { return _mm512_or_si512(a, b); }
  template <int N>
  static I srl16(I v) {
    return _mm512_srli_epi16(v, N);
  }
  static I lo_nibbles(I p) { return and8(p, 0x0F); }
  static I hi_nibbles(I p) { return and8(_mm512_srli_epi16(p, 4), 0x0F); }
  template <int S>
  static I with_bits(I w, I h, uint8_t m) {
    I moved = h;
    if constexpr (S > 0) moved = _mm512_slli_epi32(h, S);
    if constexpr (S < 0) moved = _mm512_srli_epi32(h, -S);
    return _mm512_ternarylogic_epi32(w, moved, _mm512_set1_epi8(static_cast<char>(m)), 0xF8);  // w | (moved & m)
  }

  template <Weights K>
  [[gnu::always_inline]] static I isum(I w, const LaneAct& a, int l) {
    if constexpr (Vnni) {
      I hi_w = w, lo_w = w, t = _mm512_setzero_si512();
      if constexpr (K == Weights::Offset32) lo_w = _mm512_sub_epi8(w, _mm512_set1_epi8(32));
      if constexpr (K == Weights::Signed) hi_w = _mm512_xor_si512(w, _mm512_set1_epi8(static_cast<char>(0x80)));
      if constexpr (K != Weights::Unsigned) t = bcast(a.c[l]);
      t = _mm512_dpbusd_epi32(t, hi_w, bcast(a.a[l]));
      return _mm512_dpbusd_epi32(_mm512_slli_epi32(t, 8), bcast(a.b[l]), lo_w);
    } else {
      I w02, w13;
      if constexpr (K == Weights::Signed) {
        w02 = _mm512_srai_epi16(_mm512_slli_epi16(w, 8), 8);
        w13 = _mm512_srai_epi16(w, 8);
      } else {
        w02 = _mm512_and_si512(w, _mm512_set1_epi32(0x00FF00FF));
        w13 = _mm512_srli_epi16(w, 8);
      }
      const I t = _mm512_add_epi32(_mm512_madd_epi16(w02, bcast(a.a[l])), _mm512_madd_epi16(w13, bcast(a.b[l])));
      if constexpr (K == Weights::Offset32) return _mm512_add_epi32(t, bcast(a.c[l]));
      return t;
    }
  }

  // A token's blocks of 32 int16 at x as LaneAct records.
  template <LaneOrder L, Weights K>
  static void prep(const int16_t* x, std::size_t blocks, LaneAct* out) {
    for (std::size_t j = 0; j < blocks; ++j) {
      const int16_t* xj = x + 32 * j;
      LaneAct& r = out[j];
      if constexpr (Vnni) {
        const __m512i v = _mm512_loadu_si512(xj);
        const __m256i h = _mm512_cvtepi16_epi8(_mm512_srai_epi16(v, 8));
        const __m256i lo = _mm512_cvtepi16_epi8(_mm512_and_si512(v, _mm512_set1_epi16(0xFF)));
        // Q4 lanes: word l of values 0-15 beside word l of 16-31.
        const auto order = [](__m256i b) {
          if constexpr (L == LaneOrder::Q6) return b;
          const __m128i first = _mm256_castsi256_si128(b), second = _mm256_extracti128_si256(b, 1);
          return _mm256_set_m128i(_mm_unpackhi_epi16(first, second), _mm_unpacklo_epi16(first, second));
        };
        const __m256i ha = order(h);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.a), ha);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.b), order(lo));
        __m256i c = _mm256_setzero_si256();
        if constexpr (K != Weights::Unsigned) {
          const __m256i sums = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(1), ha);
          c = _mm256_sub_epi32(c, K == Weights::Signed ? _mm256_slli_epi32(sums, 7) : _mm256_slli_epi32(sums, 5));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.c), c);
      } else {
        __m256i pa, pb;
        if constexpr (L == LaneOrder::Q4) {
          // (x[2l], x[16+2l]) and (x[2l+1], x[17+2l])
          const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xj));
          const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xj + 16));
          pa = _mm256_blend_epi16(x0, _mm256_slli_epi32(x1, 16), 0xAA);
          pb = _mm256_blend_epi16(_mm256_srli_epi32(x0, 16), x1, 0xAA);
        } else {
          // (x[4l], x[4l+2]) and (x[4l+1], x[4l+3])
          const __m512i v = _mm512_loadu_si512(xj);
          const __m512i ia = _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 28, 26, 24, 22, 20,
                                              18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
          const __m512i ib = _mm512_add_epi16(ia, _mm512_set1_epi16(1));
          pa = _mm512_castsi512_si256(_mm512_permutexvar_epi16(ia, v));
          pb = _mm512_castsi512_si256(_mm512_permutexvar_epi16(ib, v));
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
  }
};

}  // namespace
}  // namespace talvek::gtiles
