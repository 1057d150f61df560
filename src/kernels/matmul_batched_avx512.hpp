// AVX-512 batched kernels, with the VNNI dot products or with madd + add
// (template argument Vnni). Included by the file built for AVX-512 alone and
// by the one built with VNNI as well (see matmul_avx512.hpp).
//
// They sweep the matrix as the one-token kernels do (passes of rows across a
// chunk of columns, requests a fixed distance ahead in reading order), and in
// every pass each unit of columns is read into registers once and applied to
// a block of tokens whose sums are held in registers too; further blocks of
// tokens reread the pass from L1. A chunk holds every token's sums, so the
// group step folds them into each token's output exactly as the one-token
// kernel does.
#pragma once

#include "kernels/matmul_avx512.hpp"
#include "kernels/matmul_batched.hpp"
#include "kernels/matmul_batched_panel.hpp"
#include "kernels/matmul_batched_tiles.hpp"

namespace talvek::tiles512 {
namespace {

// Tokens per register block (measured on one expert's w13 with 32 tokens, hot:
// INT4 4 / 6 / 8 tokens: 114 / 137 / 115 GMAC/s, 8 tokens spilling
// accumulators). INT8 blocks of up to 6 tokens over 64 columns, so that a
// unit reads whole lines of both rows (a 2048 x 512 slice in L2, one core,
// blocks of 12 over 32 columns -> 6 over 64: 2 tokens 61 -> 45 us, 4: 66 ->
// 50, 8: 107 -> 107 for one block of 8 vs two of 4; 10: 190-270 -> 140-190).
constexpr std::size_t kInt4Tokens = 6;
constexpr std::size_t kInt8Tokens = 6;

// A pass's sums of 16 columns into buf (stored by a group's first pass,
// added by the others).
[[gnu::always_inline]] inline void keep_sums16(int32_t* dst, __m512i v, bool first) {
  _mm512_storeu_si512(dst, first ? v : _mm512_add_epi32(v, _mm512_loadu_si512(dst)));
}

// The 16-bit scheme of int4_row16 for TB tokens over U units of 16 columns:
// one accumulator per token and unit (the byte scheme of the one-token VNNI
// kernel needs two, and with enough tokens to reuse each register of weights
// the accumulators no longer fit in the registers). act[(t * act_ld + row) * 4]
// holds token t's int4_pairs of run row.
template <bool Vnni, int U, int TB>
inline void int4_tokens(const uint32_t* packed, const int32_t* act, std::size_t act_ld, std::size_t n_total,
                              std::size_t col, std::size_t r0, std::size_t r1, int32_t* buf, std::size_t buf_ld,
                              bool first, const tiles::UnitPrefetch& pf) {
  const __m512i m = _mm512_set1_epi16(0x000F);
  __m512i s[TB][U];
  for (int t = 0; t < TB; ++t)
    for (int u = 0; u < U; ++u) s[t][u] = _mm512_setzero_si512();
  for (std::size_t row = r0; row < r1; ++row) {
    const uint32_t* p = packed + row * n_total + col;
    __m512i w[U][4];
    for (int u = 0; u < U; ++u) {
      const __m512i x = _mm512_loadu_si512(p + 16 * u);
      w[u][0] = _mm512_and_si512(x, m);
      w[u][1] = _mm512_and_si512(_mm512_srli_epi16(x, 4), m);
      w[u][2] = _mm512_and_si512(_mm512_srli_epi16(x, 8), m);
      w[u][3] = _mm512_srli_epi16(x, 12);
    }
    for (int t = 0; t < TB; ++t) {
      const int32_t* pr = act + (t * act_ld + row) * 4;
      for (int i = 0; i < 4; ++i) {
        const __m512i b = _mm512_set1_epi32(pr[i]);
        for (int u = 0; u < U; ++u) s[t][u] = dot<Vnni>(s[t][u], w[u][i], b);
      }
    }
    pf.row(p, row, 64 * U);
  }
  for (int t = 0; t < TB; ++t)
    for (int u = 0; u < U; ++u) keep_sums16(buf + t * buf_ld + 16 * u, s[t][u], first);
}

// INT8 for TB tokens over 32 columns per unit of U32 (16 with Half), as
// int8_pass16.
template <bool Vnni, bool Half, int U32, int TB>
inline void int8_tokens(const int8_t* bytes, const int16_t* a, std::size_t lda, std::size_t n_total, std::size_t col,
                        const tiles::PairRows& rows, int32_t* buf, std::size_t buf_ld, bool first,
                        const tiles::UnitPrefetch& pf) {
  static_assert(!Half || U32 == 1);
  constexpr int NA = Half ? 1 : 2 * U32;
  constexpr std::size_t kBytes = Half ? 16 : 32 * U32;
  __m512i s[TB][NA];
  for (int t = 0; t < TB; ++t)
    for (int i = 0; i < NA; ++i) s[t][i] = _mm512_setzero_si512();
  for (std::size_t i = 0; i < rows.pairs; ++i) {
    const std::size_t kk = rows.row(i);
    const int8_t* p0 = bytes + kk * n_total + col;
    const int8_t* p1 = p0 + n_total;
    __m512i w[NA];
    if constexpr (Half) {
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1));
      w[0] = _mm512_cvtepi8_epi16(_mm256_set_m128i(_mm_unpackhi_epi8(x0, x1), _mm_unpacklo_epi8(x0, x1)));
    } else {
      // Both rows widened, then their words paired: w[2u] holds columns
      // 32u + 8L .. 32u + 8L + 3 in 128-bit lane L, w[2u + 1] columns
      // 32u + 8L + 4 .. 32u + 8L + 7 (put back in order when the sums are
      // kept).
      for (int u = 0; u < U32; ++u) {
        const __m512i x0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + 32 * u)));
        const __m512i x1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + 32 * u)));
        w[2 * u] = _mm512_unpacklo_epi16(x0, x1);
        w[2 * u + 1] = _mm512_unpackhi_epi16(x0, x1);
      }
    }
    pf.row(p0, kk, kBytes);
    pf.row(p1, kk + 1, kBytes);
    for (int t = 0; t < TB; ++t) {
      const __m512i bc = _mm512_set1_epi32(mm::load_i32(a + t * lda + kk));
      for (int i = 0; i < NA; ++i) s[t][i] = dot<Vnni>(s[t][i], w[i], bc);
    }
  }
  for (int t = 0; t < TB; ++t) {
    if constexpr (Half) {
      keep_sums16(buf + t * buf_ld, s[t][0], first);
    } else {
      const __m512i first16 = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
      const __m512i last16 = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
      for (int u = 0; u < U32; ++u) {
        keep_sums16(buf + t * buf_ld + 32 * u, _mm512_permutex2var_epi64(s[t][2 * u], first16, s[t][2 * u + 1]),
                    first);
        keep_sums16(buf + t * buf_ld + 32 * u + 16,
                    _mm512_permutex2var_epi64(s[t][2 * u], last16, s[t][2 * u + 1]), first);
      }
    }
  }
}

struct BatchedFold16 {
  static void fold(float* out, const int32_t* buf, const uint16_t* srow, std::size_t cn, float sa, int32_t off) {
    finish_chunk(out, buf, srow, cn, sa, off);
  }
};

template <bool Vnni>
void int4_batched_kernel(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                         int32_t* buf) {
  const uint32_t* packed = w.packed.data();
  const std::size_t k = w.k, n_total = w.n, n_start = cols.start;
  const std::size_t runs = k / 8, n_tok = in.n_tok, chunk = mm::batched_chunk(n_tok);
  tiles::batched_sweep<BatchedFold16>(
      w, in, cols, out, ldo, buf, mm::kInt4RowsPerPass,
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        tiles::TokenBlocks blocks(n_tok, kInt4Tokens);
        for (std::size_t t0 = 0, tb = 0; t0 < n_tok; t0 += tb) {
          tb = blocks.next();
          const int32_t* act = in.prep + t0 * runs * 4;
          int32_t* b = buf + t0 * chunk;
          std::size_t c = 0;
          for (; c + 16 <= cn; c += (c + 32 <= cn ? 32 : 16)) {
            const tiles::UnitPrefetch upf = t0 == 0 ? pf.unit(c, cn) : tiles::kNoPrefetch;
            const bool two = c + 32 <= cn;
            tiles::with_tokens<static_cast<int>(kInt4Tokens)>(tb, [&](auto tokens) {
              constexpr int TB = decltype(tokens)::value;
              if (two)
                int4_tokens<Vnni, 2, TB>(packed, act, runs, n_total, col + c, r0, r1, b + c, chunk, first, upf);
              else
                int4_tokens<Vnni, 1, TB>(packed, act, runs, n_total, col + c, r0, r1, b + c, chunk, first, upf);
            });
          }
          if (c < cn)  // 8 columns left
            for (std::size_t t = 0; t < tb; ++t)
              tiles::int4_pass<1>(packed, tiles::Int4Pairs(in.a + (t0 + t) * k, r0, r1), n_total, col + c, r0, r1,
                                  b + t * chunk + c, first, tiles::kNoPrefetch);
        }
      });
}

template <bool Vnni>
void int8_batched_kernel(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                         int32_t* buf) {
  const int8_t* bytes = w.bytes();
  const std::size_t k = w.k, n_total = w.n, n_start = cols.start, gs = w.group_size;
  const std::size_t n_tok = in.n_tok, chunk = mm::batched_chunk(n_tok);
  tiles::batched_sweep<BatchedFold16>(
      w, in, cols, out, ldo, buf, mm::kInt8RowsPerPass,
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        const tiles::PairRows rows = tiles::pair_rows(r0, r1, gs, mm::kInt8RowsPerPass, pf);
        tiles::TokenBlocks blocks(n_tok, kInt8Tokens);
        for (std::size_t t0 = 0, tb = 0; t0 < n_tok; t0 += tb) {
          tb = blocks.next();
          const int16_t* a = in.a + t0 * k;
          int32_t* b = buf + t0 * chunk;
          std::size_t c = 0;
          for (; c + 64 <= cn; c += 64) {  // whole lines of both rows per unit
            const tiles::UnitPrefetch upf = t0 == 0 ? rows.unit(pf, c, cn) : tiles::kNoPrefetch;
            tiles::with_tokens<static_cast<int>(kInt8Tokens)>(tb, [&](auto tokens) {
              constexpr int TB = decltype(tokens)::value;
              int8_tokens<Vnni, false, 2, TB>(bytes, a, k, n_total, col + c, rows, b + c, chunk, first, upf);
            });
          }
          for (; c + 16 <= cn; c += (c + 32 <= cn ? 32 : 16)) {
            const tiles::UnitPrefetch upf = t0 == 0 ? rows.unit(pf, c, cn) : tiles::kNoPrefetch;
            const bool two = c + 32 <= cn;
            tiles::with_tokens<static_cast<int>(kInt8Tokens)>(tb, [&](auto tokens) {
              constexpr int TB = decltype(tokens)::value;
              if (two)
                int8_tokens<Vnni, false, 1, TB>(bytes, a, k, n_total, col + c, rows, b + c, chunk, first, upf);
              else
                int8_tokens<Vnni, true, 1, TB>(bytes, a, k, n_total, col + c, rows, b + c, chunk, first, upf);
            });
          }
          if (c < cn)  // 8 columns left
            for (std::size_t t = 0; t < tb; ++t)
              tiles::int8_pass<0, true>(bytes, a + t * k, n_total, col + c, rows, b + t * chunk + c, first,
                                        tiles::kNoPrefetch);
        }
      });
}

// The 512-bit vector traits of the panel kernels (16 columns per vector).
struct Zmm {
  using V = __m512i;
  static constexpr int kLanes = 16;
  static V load(const void* p) { return _mm512_loadu_si512(p); }
  static void store(void* p, V v) { _mm512_storeu_si512(p, v); }
  static V zero() { return _mm512_setzero_si512(); }
  static V bcast(int32_t x) { return _mm512_set1_epi32(x); }
  template <bool Vnni>
  static V dot(V acc, V a, V b) {
    return panel::dot_in_place<Vnni>(acc, a, b);
  }
  static void nibbles(V w, V (&q)[4]) {
    const V m = _mm512_set1_epi16(0x000F);
    q[0] = _mm512_and_si512(w, m);
    q[1] = _mm512_and_si512(_mm512_srli_epi16(w, 4), m);
    q[2] = _mm512_and_si512(_mm512_srli_epi16(w, 8), m);
    q[3] = _mm512_srli_epi16(w, 12);
  }
  static V byte_pairs(const int8_t* r0, const int8_t* r1) {
    const V lo = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0)));
    const V hi = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1)));
    return _mm512_or_si512(_mm512_and_si512(lo, _mm512_set1_epi32(0xFFFF)), _mm512_slli_epi32(hi, 16));
  }
  static void widen_scales(const uint16_t* srow, float* sw) {
    for (std::size_t c = 0; c < panel::kPanelCols; c += 16)
      _mm512_store_ps(sw + c, _mm512_castsi512_ps(_mm512_slli_epi32(
                                  _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(srow + c))),
                                  16)));
  }
  static void fold(float* out, V sums, const float* sw, float sa, int32_t off) {
    const __m512 factor = _mm512_mul_ps(_mm512_load_ps(sw), _mm512_set1_ps(sa));
    const __m512 v = _mm512_cvtepi32_ps(_mm512_sub_epi32(sums, _mm512_set1_epi32(off)));
    _mm512_storeu_ps(out, _mm512_fmadd_ps(v, factor, _mm512_loadu_ps(out)));
  }
};

// The body of the AVX-512 levels, with or without VNNI.
template <bool Vnni>
void batched_kernel(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                    int32_t* buf) {
  if (w.int4())
    int4_batched_kernel<Vnni>(w, in, cols, out, ldo, buf);
  else
    int8_batched_kernel<Vnni>(w, in, cols, out, ldo, buf);
}

// Tokens per register block and vectors per block of the panel kernels:
// 6 x 4 sums, four vectors of weights and a broadcast in the 32 registers.
template <bool Vnni>
void panel_kernel(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                  int32_t* panel) {
  panel::panels<Zmm, Vnni, 6, 4>(w, in, cols, out, ldo, panel);
}

}  // namespace
}  // namespace talvek::tiles512
