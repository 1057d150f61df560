// The AVX2 vector traits of the tile kernels, one-token
// (matvec_tiles_body.hpp) and batched (batched_tiles_body.hpp): 8 columns per
// register, four registers (half a tile row) at once. With AVX-VNNI, the
// one-token INT4 runs on the byte scheme and every 16-bit product on the dot
// product (see matvec_traits_avx512.hpp for the schemes). Included by the
// AVX2 levels' files only.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels/batched_tiles.hpp"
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

  // The batched bodies' register blocks in the 16 registers: INT4 4 tokens x
  // 2 vectors (the words and one pair of nibbles at a time beside the sums),
  // INT8 4 x 2, the panels 4 x 2 (two vectors of weights and a broadcast).
  static constexpr RegisterBlock kSweepInt4{.tokens = 4, .vectors = 2};
  static constexpr RegisterBlock kSweepInt8{.tokens = 4, .vectors = 2};
  static constexpr RegisterBlock kPanel{.tokens = 4, .vectors = 2};

  // The batched bodies' steps.
  // The group's scales of kLanes columns widened to f32 once, for the folds
  // of every token (the same values as the widening in fold above).
  [[gnu::always_inline]] static void widen_scales(const uint16_t* scales, float* sw) {
    _mm256_storeu_ps(sw, load_bf16x8(scales));
  }
  [[gnu::always_inline]] static void fold(float* out, V sums, int32_t off, const float* sw, float sa) {
    const __m256i isum = _mm256_sub_epi32(sums, _mm256_set1_epi32(off));
    const __m256 factor = _mm256_mul_ps(_mm256_loadu_ps(sw), _mm256_set1_ps(sa));
    _mm256_storeu_ps(out, _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), factor, _mm256_loadu_ps(out)));
  }
  [[gnu::always_inline]] static V load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  [[gnu::always_inline]] static void store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  // The pairs (n_i, n_i+4), i = 0..3, of a register of words (the 16-bit
  // scheme of mm::int4_pairs): one shift and mask each.
  [[gnu::always_inline]] static void nibbles(V w, V (&q)[4]) {
    const V m = _mm256_set1_epi16(0x000F);
    q[0] = _mm256_and_si256(w, m);
    q[1] = _mm256_and_si256(_mm256_srli_epi16(w, 4), m);
    q[2] = _mm256_and_si256(_mm256_srli_epi16(w, 8), m);
    q[3] = _mm256_srli_epi16(w, 12);
  }
  // kLanes columns of an INT8 pair row (2 kLanes bytes) as int16 pairs.
  // i a constant after inlining.
  [[gnu::always_inline]] static V nibble(V w, int i) {
    const V m = _mm256_set1_epi16(0x000F);
    if (i == 0) return _mm256_and_si256(w, m);
    if (i == 3) return _mm256_srli_epi16(w, 12);
    return _mm256_and_si256(_mm256_srli_epi16(w, static_cast<unsigned>(4 * i)), m);
  }
  [[gnu::always_inline]] static V widen_pairs(const uint8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // acc + the pairwise 16-bit products of a and b (vpdpwssd with VNNI,
  // vpmaddwd + vpaddd otherwise), in place. Assembly tied to the sum's
  // register: with the intrinsics GCC 12 gives each sum of a register block a
  // second register and a stack slot and moves it back and forth on every
  // step, doubling the loop's instructions. {vex}: the AVX-VNNI encoding.
  [[gnu::always_inline]] static V dot(V acc, V a, V b) {
    if constexpr (Vnni) {
      __asm__("%{vex%} vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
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
