// The AVX-512 vector traits of the tile kernels, one-token
// (matvec_tiles_body.hpp) and batched (batched_tiles_body.hpp): 16 columns
// per register, four registers (one tile row of 64 columns) at once. With VNNI, INT4 runs on byte dot products over
// activations split into high and low bytes (mm::int4_bytes): the nibbles as
// the unsigned operand of one product (n h) and the signed one of another
// (n l), 256 hi + lo recombining the exact sums; without it, on the 16-bit
// scheme of mm::int4_pairs (one shift and mask give the pairs (n_i, n_i+4)
// of each 16-bit half, one multiply-add per pair). INT8 pairs of rows are
// sign-extended to int16 pairs and multiplied with the activation pair. The
// batched bodies take the 16-bit scheme for INT4 too: the byte scheme's two
// sums per token and vector leave too few registers for a block of tokens.
// Included by the AVX-512 levels' files only.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/batched_tiles.hpp"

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

  // The batched bodies' register blocks in the 32 registers. INT4 5 tokens x
  // 4 vectors, a whole tile row per unit, so that the first block reads the
  // group in order (its words and one pair of nibbles at a time beside the
  // 20 sums); INT8 6 x 4, likewise a whole pair row; the panels 6 x 4, four
  // vectors of weights and a broadcast beside the sums.
  static constexpr RegisterBlock kSweepInt4{.tokens = 5, .vectors = 4};
  static constexpr RegisterBlock kSweepInt8{.tokens = 6, .vectors = 4};
  static constexpr RegisterBlock kPanel{.tokens = 6, .vectors = 4};

  // The batched bodies' steps (see matvec_traits_avx2.hpp).
  [[gnu::always_inline]] static void widen_scales(const uint16_t* scales, float* sw) {
    const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales));
    _mm512_storeu_ps(sw, _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(sv), 16)));
  }
  [[gnu::always_inline]] static void fold(float* out, V sums, int32_t off, const float* sw, float sa) {
    const __m512i isum = _mm512_sub_epi32(sums, _mm512_set1_epi32(off));
    const __m512 factor = _mm512_mul_ps(_mm512_loadu_ps(sw), _mm512_set1_ps(sa));
    _mm512_storeu_ps(out, _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), factor, _mm512_loadu_ps(out)));
  }
  [[gnu::always_inline]] static V load(const void* p) { return _mm512_loadu_si512(p); }
  [[gnu::always_inline]] static void store(void* p, V v) { _mm512_storeu_si512(p, v); }
  [[gnu::always_inline]] static void nibbles(V w, V (&q)[4]) {
    const V m = _mm512_set1_epi16(0x000F);
    q[0] = _mm512_and_si512(w, m);
    q[1] = _mm512_and_si512(_mm512_srli_epi16(w, 4), m);
    q[2] = _mm512_and_si512(_mm512_srli_epi16(w, 8), m);
    q[3] = _mm512_srli_epi16(w, 12);
  }
  // i a constant after inlining.
  [[gnu::always_inline]] static V nibble(V w, int i) {
    const V m = _mm512_set1_epi16(0x000F);
    if (i == 0) return _mm512_and_si512(w, m);
    if (i == 3) return _mm512_srli_epi16(w, 12);
    return _mm512_and_si512(_mm512_srli_epi16(w, static_cast<unsigned>(4 * i)), m);
  }
  [[gnu::always_inline]] static V widen_pairs(const uint8_t* p) {
    return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  [[gnu::always_inline]] static V dot(V acc, V a, V b) {
    if constexpr (Vnni) {
      __asm__("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
    } else {
      V t;
      __asm__("vpmaddwd %2, %1, %0" : "=v"(t) : "v"(a), "v"(b));
      __asm__("vpaddd %1, %0, %0" : "+v"(acc) : "v"(t));
    }
    return acc;
  }
};

}  // namespace
}  // namespace talvek::tilebody
