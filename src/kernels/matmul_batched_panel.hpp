// The batched kernels for many tokens: the weights unpacked once per call.
// For each panel of 64 columns and each group, the group's weights are
// widened into a small buffer that stays in L1 (a "panel": one row of 64
// 32-bit lanes per pair of positions, each lane two int16 weights), and every
// block of tokens then runs a register-blocked micro-kernel over it: TB
// tokens x U vectors of sums held in registers, one load per vector of
// weights and one broadcast per token and pair of positions. INT4 lanes hold
// the raw nibbles (n_i, n_i+4) of the 16-bit scheme (the -8 comes back
// through the group's activation sum, as in the one-token kernels), INT8
// lanes the weights of two consecutive positions.
//
// Every token's sums are exact and its group step is the one-token kernel's
// (zeroed output, then per group one f32 scale product and one fused
// multiply-add, in group order), so each token keeps its bits. Included by
// the files of the AVX2 and AVX-512 levels with their vector traits (R):
// internal linkage, as in matmul_tiles_avx2.hpp.
#pragma once

#include <immintrin.h>

#include "kernels/matmul_batched.hpp"
#include "kernels/matmul_batched_tiles.hpp"

namespace talvek::panel {
namespace {

inline constexpr std::size_t kPanelCols = 64;

// acc + the pairwise 16-bit products of a and b (vpdpwssd with Vnni,
// vpmaddwd + vpaddd otherwise), accumulated in place. Written as assembly
// with the sum tied to its register: with the intrinsics, GCC 12 gives each
// of the micro-kernel's sums a second register and a stack slot and moves it
// back and forth on every pair of positions, doubling the loop's
// instructions. VecT is __m256i or __m512i; the assembler picks the
// encoding from the registers ({vex} for AVX-VNNI on 256 bits).
template <bool Vnni, class VecT>
[[gnu::always_inline]] inline VecT dot_in_place(VecT acc, VecT a, VecT b) {
  if constexpr (Vnni) {
    if constexpr (sizeof(VecT) == 32)
      __asm__("%{vex%} vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
    else
      __asm__("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  } else {
    VecT t;
    __asm__("vpmaddwd %2, %1, %0" : "=v"(t) : "v"(a), "v"(b));
    __asm__("vpaddd %1, %0, %0" : "+v"(acc) : "v"(t));
  }
  return acc;
}

// The 256-bit vector traits of the panel kernels (8 columns per vector).
struct Ymm {
  using V = __m256i;
  static constexpr int kLanes = 8;
  static V load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static V zero() { return _mm256_setzero_si256(); }
  static V bcast(int32_t x) { return _mm256_set1_epi32(x); }
  template <bool Vnni>
  static V dot(V acc, V a, V b) {
    return dot_in_place<Vnni>(acc, a, b);
  }
  // The pairs (n_i, n_i+4), i = 0..3, of eight packed words (see int4_row8).
  static void nibbles(V w, V (&q)[4]) {
    const V m = _mm256_set1_epi16(0x000F);
    q[0] = _mm256_and_si256(w, m);
    q[1] = _mm256_and_si256(_mm256_srli_epi16(w, 4), m);
    q[2] = _mm256_and_si256(_mm256_srli_epi16(w, 8), m);
    q[3] = _mm256_srli_epi16(w, 12);
  }
  // Eight columns of two rows of bytes as int16 pairs (row r0 low).
  static V byte_pairs(const int8_t* r0, const int8_t* r1) {
    const V lo = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0)));
    const V hi = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1)));
    return _mm256_or_si256(_mm256_and_si256(lo, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(hi, 16));
  }
  static void widen_scales(const uint16_t* srow, float* sw) {
    for (std::size_t c = 0; c < kPanelCols; c += 8) _mm256_store_ps(sw + c, load_bf16x8(srow + c));
  }
  // out = fma(float(sums - off), s_w * s_a, out): the one-token group step.
  static void fold(float* out, V sums, const float* sw, float sa, int32_t off) {
    const __m256 factor = _mm256_mul_ps(_mm256_load_ps(sw), _mm256_set1_ps(sa));
    const __m256 v = _mm256_cvtepi32_ps(_mm256_sub_epi32(sums, _mm256_set1_epi32(off)));
    _mm256_storeu_ps(out, _mm256_fmadd_ps(v, factor, _mm256_loadu_ps(out)));
  }
};

// Pairs of positions per group and the words of a panel.
inline std::size_t pairs_of(std::size_t gs) { return gs / 2; }

// Token t's activation pairs of group g, two int16 per pair-row: INT4, the
// prepared int4_pairs (k / 2 per token, in pair-row order); INT8, the values
// of positions 2p and 2p + 1 as they lie.
struct Acts {
  const int32_t* int4_pairs;  // nullptr for INT8
  const int16_t* a;
  std::size_t k;
  const int16_t* group(std::size_t t, std::size_t g, std::size_t gs) const {
    if (int4_pairs != nullptr) return reinterpret_cast<const int16_t*>(int4_pairs + t * (k / 2) + g * (gs / 2));
    return a + t * k + g * gs;
  }
};

// Requests group g's rows of the 64 columns at col into L2 (the next group,
// while the current one computes).
[[gnu::always_inline]] inline void request_group(const QMatrix& w, std::size_t g, std::size_t col) {
  const std::size_t gs = w.group_size;
  if (w.int4()) {
    for (std::size_t r = 0; r < gs / 8; ++r) {
      const char* row = reinterpret_cast<const char*>(w.packed.data() + (g * gs / 8 + r) * w.n + col);
      for (std::size_t off = 0; off < kPanelCols * 4; off += 64) _mm_prefetch(row + off, _MM_HINT_T0);
    }
  } else {
    for (std::size_t r = 0; r < gs; ++r)
      _mm_prefetch(reinterpret_cast<const char*>(w.bytes() + (g * gs + r) * w.n + col), _MM_HINT_T0);
  }
}

// Widens group g of the 64 columns at col into panel[p * kPanelCols + c].
template <class R>
[[gnu::always_inline]] inline void unpack(const QMatrix& w, std::size_t g, std::size_t col, int32_t* panel) {
  const std::size_t gs = w.group_size, n = w.n;
  if (w.int4()) {
    const uint32_t* packed = w.packed.data();
    for (std::size_t r = 0; r < gs / 8; ++r) {
      const uint32_t* src = packed + (g * gs / 8 + r) * n + col;
      int32_t* dst = panel + 4 * r * kPanelCols;
      for (std::size_t c = 0; c < kPanelCols; c += R::kLanes) {
        typename R::V q[4];
        R::nibbles(R::load(src + c), q);
        for (int i = 0; i < 4; ++i) R::store(dst + i * kPanelCols + c, q[i]);
      }
    }
  } else {
    const int8_t* bytes = w.bytes();
    for (std::size_t p = 0; p < gs / 2; ++p) {
      const int8_t* r0 = bytes + (g * gs + 2 * p) * n + col;
      for (std::size_t c = 0; c < kPanelCols; c += R::kLanes)
        R::store(panel + p * kPanelCols + c, R::byte_pairs(r0 + c, r0 + n + c));
    }
  }
}

// One block of TB tokens over the panel's vectors [u0, u0 + U) (R::kLanes
// columns each): the group's sums in registers, then each token's group step
// into its output (out[t] at the block's first column). The sums live and
// die here, so that the compiler keeps them in registers.
struct BlockTokens {
  const int16_t* act;  // the group's activation pairs
  float* out;
  float sa;
  int32_t off;
};
template <class R, bool Vnni, int TB, int U>
[[gnu::always_inline]] inline void block(const int32_t* panel, std::size_t pairs, std::size_t u0,
                                         const BlockTokens* tok, const float* sw) {
  typename R::V acc[TB][U];
  for (int t = 0; t < TB; ++t)
    for (int u = 0; u < U; ++u) acc[t][u] = R::zero();
  for (std::size_t p = 0; p < pairs; ++p) {
    const int32_t* row = panel + p * kPanelCols + u0 * R::kLanes;
    typename R::V wv[U];
    for (int u = 0; u < U; ++u) wv[u] = R::load(row + u * R::kLanes);
    for (int t = 0; t < TB; ++t) {
      const typename R::V b = R::bcast(mm::load_i32(tok[t].act + 2 * p));
      for (int u = 0; u < U; ++u) acc[t][u] = R::template dot<Vnni>(acc[t][u], wv[u], b);
    }
  }
  for (int t = 0; t < TB; ++t)
    for (int u = 0; u < U; ++u)
      R::fold(tok[t].out + u * R::kLanes, acc[t][u], sw + (u0 + static_cast<std::size_t>(u)) * R::kLanes, tok[t].sa,
              tok[t].off);
}

// Columns [cols.start, cols.start + panels * kPanelCols) of w for every token,
// panel by panel; `panel` holds pairs_of(gs) * kPanelCols words.
template <class R, bool Vnni, int TBMax, int U>
void panels(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
            int32_t* panel) {
  constexpr int kVecs = static_cast<int>(kPanelCols) / R::kLanes;
  static_assert(kVecs % U == 0);
  const std::size_t n_tok = in.n_tok, k = w.k, gs = w.group_size, groups = w.groups(), pairs = pairs_of(gs);
  const Acts acts{w.int4() ? in.prep : nullptr, in.a, k};
  const auto* group_sums = w.int4() ? reinterpret_cast<const uint32_t*>(in.prep + n_tok * (k / 2)) : nullptr;
  const std::size_t count = cols.count / kPanelCols * kPanelCols;
  for (std::size_t t = 0; t < n_tok; ++t) tiles::zero_fill(out + t * ldo, count);
  for (std::size_t c0 = 0; c0 < count; c0 += kPanelCols) {
    const std::size_t col = cols.start + c0;
    for (std::size_t g = 0; g < groups; ++g) {
      unpack<R>(w, g, col, panel);
      if (g + 1 < groups) request_group(w, g + 1, col);
      alignas(64) float sw[kPanelCols];  // the group's scales of the panel, widened once
      R::widen_scales(w.scales.data() + g * w.n + col, sw);
      tiles::TokenBlocks blocks(n_tok, TBMax);
      for (std::size_t t0 = 0, tb = 0; t0 < n_tok; t0 += tb) {
        tb = blocks.next();
        BlockTokens tok[TBMax] = {};
        for (std::size_t t = 0; t < tb; ++t) {
          const std::size_t i = t0 + t;
          tok[t] = {acts.group(i, g, gs), out + i * ldo + c0, in.sa[i * groups + g],
                    group_sums ? static_cast<int32_t>(8u * group_sums[i * groups + g]) : 0};
        }
        tiles::with_tokens<TBMax>(tb, [&](auto tokens) {
          constexpr int TB = decltype(tokens)::value;
          for (int u0 = 0; u0 < kVecs; u0 += U) {
            if (u0 > 0)
              for (int t = 0; t < TB; ++t) tok[t].out += U * R::kLanes;
            block<R, Vnni, TB, U>(panel, pairs, static_cast<std::size_t>(u0), tok, sw);
          }
        });
      }
    }
  }
}

}  // namespace
}  // namespace talvek::panel
