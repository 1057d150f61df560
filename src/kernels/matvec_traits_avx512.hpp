// The AVX-512 vector traits of the one-token tile kernels
// (matvec_tiles_body.hpp): 16 columns per register, four registers (one tile
// row of 64 columns) at once. With VNNI, INT4 runs on byte dot products over
// activations split into high and low bytes (mm::int4_bytes): the nibbles as
// the unsigned operand of one product (n h) and the signed one of another
// (n l), 256 hi + lo recombining the exact sums; without it, on the 16-bit
// scheme of mm::int4_pairs (one shift and mask give the pairs (n_i, n_i+4)
// of each 16-bit half, one multiply-add per pair). INT8 pairs of rows are
// sign-extended to int16 pairs and multiplied with the activation pair.
// Included by the AVX-512 levels' files only.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace talvek::tilebody {
namespace {

template <bool Vnni>
struct Zmm {
  using V = __m512i;
  static constexpr int kLanes = 16;
  static constexpr int kUnits = 4;
  // The INT4 group sums of one vector of columns: the byte scheme's high and
  // low parts, or the 16-bit scheme's one sum.
  struct Acc {
    V hi, lo;
  };
  struct Bcast4 {
    V b[4];
  };

  static V zero() { return _mm512_setzero_si512(); }
  static Acc zero_acc() { return {zero(), zero()}; }
  static V bcast(int32_t x) { return _mm512_set1_epi32(x); }
  [[gnu::always_inline]] static Bcast4 bcast4(const int32_t* act4) {
    return {{bcast(act4[0]), bcast(act4[1]), bcast(act4[2]), bcast(act4[3])}};
  }

  [[gnu::always_inline]] static void int4_step(const uint8_t* p, const Bcast4& b, Acc& acc) {
    const V w = _mm512_loadu_si512(p);
    if constexpr (Vnni) {
      const V m = _mm512_set1_epi8(0x0F);
      const V ne = _mm512_and_si512(w, m), no = _mm512_and_si512(_mm512_srli_epi32(w, 4), m);
      acc.hi = _mm512_dpbusd_epi32(acc.hi, ne, b.b[0]);
      acc.hi = _mm512_dpbusd_epi32(acc.hi, no, b.b[2]);
      acc.lo = _mm512_dpbusd_epi32(acc.lo, b.b[1], ne);
      acc.lo = _mm512_dpbusd_epi32(acc.lo, b.b[3], no);
    } else {
      const V m = _mm512_set1_epi16(0x000F);
      acc.hi = _mm512_add_epi32(acc.hi, _mm512_madd_epi16(_mm512_and_si512(w, m), b.b[0]));
      acc.hi = _mm512_add_epi32(acc.hi, _mm512_madd_epi16(_mm512_and_si512(_mm512_srli_epi16(w, 4), m), b.b[1]));
      acc.hi = _mm512_add_epi32(acc.hi, _mm512_madd_epi16(_mm512_and_si512(_mm512_srli_epi16(w, 8), m), b.b[2]));
      acc.hi = _mm512_add_epi32(acc.hi, _mm512_madd_epi16(_mm512_srli_epi16(w, 12), b.b[3]));
    }
  }
  static V int4_sums(const Acc& acc) {
    if constexpr (Vnni)
      return _mm512_add_epi32(_mm512_slli_epi32(acc.hi, 8), acc.lo);
    else
      return acc.hi;
  }

  [[gnu::always_inline]] static V int8_step(const uint8_t* p, V b, V acc) {
    const V w = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    if constexpr (Vnni)
      return _mm512_dpwssd_epi32(acc, w, b);
    else
      return _mm512_add_epi32(acc, _mm512_madd_epi16(w, b));
  }

  [[gnu::always_inline]] static void fold(float* out, V sums, int32_t off, const uint16_t* scales, float sa) {
    const __m512i isum = _mm512_sub_epi32(sums, _mm512_set1_epi32(off));
    const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales));
    const __m512 sw = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(sv), 16));
    _mm512_storeu_ps(out, _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_mul_ps(sw, _mm512_set1_ps(sa)),
                                          _mm512_loadu_ps(out)));
  }
};

}  // namespace
}  // namespace talvek::tilebody
