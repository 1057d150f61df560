// The batched GGML integer kernels of the AVX-512 files (with VNNI's dot
// product or without): several tokens over the same rows, each register of
// unpacked weights serving a block of tokens. Internal linkage: included only
// by files built with AVX-512 flags, entered after the run-time check.
//
// Rows go in groups of four (by_rows), two per 512-bit register as in the
// one-token kernels; tokens in blocks of kTokens. Per step of eight blocks
// (a Q4_K super-block, eight Q4_0 or Q8_0 blocks) each row's exact factors
// come first, activation aside: [d x sc_k | dmin x m_k] for Q4_K, [d | d x 8]
// for Q4_0, [d | 0] for Q8_0 (products of an f16 by a small integer, exact in
// f32). Each token then multiplies them by its own scales, in the
// reference's order: lanes += isum x (base_k x s_j), corr = corr + ((cbase_k
// x s_j) x S_j), block by block; out = lane_sum - corr. A token's bits are
// those of the one-token kernels, whatever block it shares.
//
// The corrections of a token block sit in one register, lane t + 4r for token
// t and row r, added block by block; the tokens' scales and sums are laid out
// per block as four floats (one per token of the block) for it.
#pragma once

#include "kernels/gguf_q4_avx512.hpp"

namespace talvek::gg {
namespace {

constexpr std::size_t kTokens = 4;

// The weights of blocks 2c and 2c + 1 of the step at hand of two row pairs,
// as 16-bit words: w[p][b][h] holds values 16h .. 16h + 15 of block b of pair
// p's two rows (row 2p in words 0-15, row 2p + 1 in 16-31).
struct PairWords {
  __m512i w[2][2][2];
};

// Q4_K: a step is a super-block; blocks 2c and 2c + 1 are the low and high
// nibbles of quant bytes 32c .. 32c + 31.
struct Q4KRows {
    static constexpr bool kCorr = true;
  static std::size_t row_bytes(std::size_t cols) { return cols / 256 * kQ4KBytes; }
  static std::size_t blocks(std::size_t cols) { return cols / 256 * 8; }
  // [d x sc_k | dmin x m_k] of the four rows of super-block sb.
  [[gnu::always_inline]] static void bases(const uint8_t* w, std::size_t rb, std::size_t sb, std::size_t,
                                           __m512 (&t)[4]) {
    k_bases4(w + sb * kQ4KBytes, rb, t);
  }
  [[gnu::always_inline]] static void words(const uint8_t* w, std::size_t rb, std::size_t sb, int c, std::size_t,
                                           PairWords& out) {
    const __m512i m4 = _mm512_set1_epi16(0x0F);
    for (int p = 0; p < 2; ++p) {
      const uint8_t* q = w + (2 * p) * rb + sb * kQ4KBytes + 16 + 32 * c;
      const __m512i z0 = pair_words(q, q + rb), z1 = pair_words(q + 16, q + 16 + rb);
      out.w[p][0][0] = _mm512_and_si512(z0, m4);
      out.w[p][0][1] = _mm512_and_si512(z1, m4);
      out.w[p][1][0] = _mm512_srli_epi16(z0, 4);
      out.w[p][1][1] = _mm512_srli_epi16(z1, 4);
    }
  }
};

// Q4_0: a step is eight blocks (fewer in the last); block values 0-15 are the
// low nibbles of its 16 quant bytes, 16-31 the high ones.
struct Q40Rows {
    static constexpr bool kCorr = true;
  static std::size_t row_bytes(std::size_t cols) { return cols / 32 * kQ4Bytes; }
  static std::size_t blocks(std::size_t cols) { return cols / 32; }
  [[gnu::always_inline]] static void bases(const uint8_t* w, std::size_t rb, std::size_t step, std::size_t nb,
                                           __m512 (&t)[4]) {
    const __m512 one_8 = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(1.0f)),
                                                             _mm256_castps_pd(_mm256_set1_ps(8.0f)), 1));
    for (int r = 0; r < 4; ++r) {
      const __m256 d = q4_0_scales(w + r * rb + 8 * step * kQ4Bytes, nb);
      t[r] = _mm512_mul_ps(_mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(d))), one_8);
    }
  }
  [[gnu::always_inline]] static void words(const uint8_t* w, std::size_t rb, std::size_t step, int c, std::size_t nb,
                                           PairWords& out) {
    const __m512i m4 = _mm512_set1_epi16(0x0F);
    for (int b = 0; b < 2; ++b) {
      const std::size_t i = 2 * static_cast<std::size_t>(c) + b;
      if (i >= nb) break;
      for (int p = 0; p < 2; ++p) {
        const uint8_t* qs = w + (2 * p) * rb + (8 * step + i) * kQ4Bytes + 2;
        const __m512i z = pair_words(qs, qs + rb);
        out.w[p][b][0] = _mm512_and_si512(z, m4);
        out.w[p][b][1] = _mm512_srli_epi16(z, 4);
      }
    }
  }
};

// Q8_0: as Q4_0, the weights signed bytes; no correction.
struct Q80Rows {
    static constexpr bool kCorr = false;
  static std::size_t row_bytes(std::size_t cols) { return cols / 32 * kQ8Bytes; }
  static std::size_t blocks(std::size_t cols) { return cols / 32; }
  [[gnu::always_inline]] static void bases(const uint8_t* w, std::size_t rb, std::size_t step, std::size_t nb,
                                           __m512 (&t)[4]) {
    for (int r = 0; r < 4; ++r)
      t[r] = _mm512_castps256_ps512(f16_scales(w + r * rb + 8 * step * kQ8Bytes, static_cast<int>(kQ8Bytes), nb));
  }
  [[gnu::always_inline]] static void words(const uint8_t* w, std::size_t rb, std::size_t step, int c, std::size_t nb,
                                           PairWords& out) {
    for (int b = 0; b < 2; ++b) {
      const std::size_t i = 2 * static_cast<std::size_t>(c) + b;
      if (i >= nb) break;
      for (int p = 0; p < 2; ++p) {
        const uint8_t* b0 = w + (2 * p) * rb + (8 * step + i) * kQ8Bytes;
        out.w[p][b][0] = _mm512_cvtepi8_epi16(pair128(b0 + 2, b0 + rb + 2));
        out.w[p][b][1] = _mm512_cvtepi8_epi16(pair128(b0 + 18, b0 + rb + 18));
      }
    }
  }
};

// The activation of a batch as the bodies read it: token t's values from
// xq + t x cols, scales and sums from t x cols / 32.
struct TokenBlocks {
  const int16_t* xq;
  const float* xs;
  const int32_t* xsum;
  std::size_t cols;
};

// Scales and sums of tokens t0 .. t0 + n - 1 per block j, four floats each
// (zeros past n): the factors of the correction register's lanes t + 4r.
inline void lay_out_scales(const TokenBlocks& x, std::size_t t0, std::size_t n, float* s4, float* big_s4) {
  const std::size_t blocks = x.cols / 32;
  for (std::size_t j = 0; j < blocks; ++j)
    for (std::size_t t = 0; t < kTokens; ++t) {
      s4[4 * j + t] = t < n ? x.xs[(t0 + t) * blocks + j] : 0.0f;
      big_s4[4 * j + t] = t < n ? static_cast<float>(x.xsum[(t0 + t) * blocks + j]) : 0.0f;
    }
}

// Four rows rb bytes apart (row r's outputs at out[r x os], token t's at
// out[t x ldo]) for tokens t0 .. t0 + n - 1 (n <= kTokens).
template <class Rows, bool Vnni, std::size_t N>
void tokens_four_rows(const uint8_t* w, std::size_t rb, const TokenBlocks& x, std::size_t t0, const float* s4,
                      const float* big_s4, float* out, std::size_t ldo, std::size_t os) {
  const std::size_t blocks = Rows::blocks(x.cols);
  const std::size_t steps = (blocks + 7) / 8;
  const PairIndex pk;
  // Lane t + 4r of the correction register: row r's factor k, from [c_0 | c_1] and [c_2 | c_3].
  const __m512i corr_base = _mm512_setr_epi32(0, 0, 0, 0, 8, 8, 8, 8, 16, 16, 16, 16, 24, 24, 24, 24);
  __m512 lanes[N][2];
  for (auto& l : lanes) l[0] = l[1] = _mm512_setzero_ps();
  __m512 corr = _mm512_setzero_ps();
  for (std::size_t step = 0; step < steps; ++step) {
    const std::size_t nb = blocks - 8 * step < 8 ? blocks - 8 * step : 8;
    __m512 t[4];
    Rows::bases(w, rb, step, nb, t);
    const __m512 fac_base[2] = {_mm512_shuffle_f32x4(t[0], t[1], 0x44), _mm512_shuffle_f32x4(t[2], t[3], 0x44)};
    if constexpr (Rows::kCorr) {
      const __m512 c01 = _mm512_shuffle_f32x4(t[0], t[1], 0xEE), c23 = _mm512_shuffle_f32x4(t[2], t[3], 0xEE);
      for (std::size_t k = 0; k < nb; ++k) {
        const std::size_t j = 8 * step + k;
        const __m512 ck =
            _mm512_permutex2var_ps(c01, _mm512_add_epi32(corr_base, _mm512_set1_epi32(static_cast<int>(k))), c23);
        const __m512 cc = _mm512_mul_ps(_mm512_mul_ps(ck, _mm512_broadcast_f32x4(_mm_loadu_ps(s4 + 4 * j))),
                                        _mm512_broadcast_f32x4(_mm_loadu_ps(big_s4 + 4 * j)));
        corr = _mm512_add_ps(corr, cc);
      }
    }
    for (int c = 0; 2 * static_cast<std::size_t>(c) < nb; ++c) {
      PairWords pw;
      Rows::words(w, rb, step, c, nb, pw);
      for (int b = 0; b < 2; ++b) {
        const std::size_t k = 2 * static_cast<std::size_t>(c) + b;
        if (k >= nb) break;
        const std::size_t j = 8 * step + k;
        const __m512 base[2] = {_mm512_permutexvar_ps(pk.k[k], fac_base[0]), _mm512_permutexvar_ps(pk.k[k], fac_base[1])};
        for (std::size_t tk = 0; tk < N; ++tk) {
          const int16_t* xt = x.xq + (t0 + tk) * x.cols + 32 * j;
          const __m512i x0 = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xt)));
          const __m512i x1 = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xt + 16)));
          const __m512 s = _mm512_set1_ps(x.xs[(t0 + tk) * (x.cols / 32) + j]);
          for (int p = 0; p < 2; ++p) {
            const __m512i isum = dot<Vnni>(pw.w[p][b][0], x0, pw.w[p][b][1], x1);
            lanes[tk][p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_mul_ps(base[p], s), lanes[tk][p]);
          }
        }
      }
    }
  }
  alignas(64) float cv[16];
  _mm512_store_ps(cv, corr);
  for (std::size_t tk = 0; tk < N; ++tk)
    for (int p = 0; p < 2; ++p)
      for (int h = 0; h < 2; ++h) {
        const int r = 2 * p + h;
        out[(t0 + tk) * ldo + static_cast<std::size_t>(r) * os] = finish_half(lanes[tk][p], h, cv[tk + 4 * r]);
      }
}

// out[t x ldo + r] for every token of the batch and row of the matrix: groups
// of four rows (by_rows) through the kernel above, token block by token
// block; the rows past the last group through one_row(row, token t, out).
template <class Rows, bool Vnni, class OneRow>
void tokens_matmul(const uint8_t* w, std::size_t rows, const TokenBlocks& x, std::size_t tokens, float* out,
                   std::size_t ldo, OneRow one_row) {
  const std::size_t rb = Rows::row_bytes(x.cols), blocks = x.cols / 32;
  ThreadBuffer<5, float> buf(((tokens + kTokens - 1) / kTokens) * 8 * blocks);
  float* scales = buf.data();
  for (std::size_t t0 = 0, b = 0; t0 < tokens; t0 += kTokens, ++b)
    lay_out_scales(x, t0, std::min(kTokens, tokens - t0), scales + b * 8 * blocks, scales + b * 8 * blocks + 4 * blocks);
  by_rows(
      w, rb, rows, out,
      [&](const uint8_t* p, std::size_t stride, float* o, std::size_t os) {
        for (std::size_t t0 = 0, b = 0; t0 < tokens; t0 += kTokens, ++b) {
          const float* s4 = scales + b * 8 * blocks;
          switch (std::min(kTokens, tokens - t0)) {
            case 1: tokens_four_rows<Rows, Vnni, 1>(p, stride, x, t0, s4, s4 + 4 * blocks, o, ldo, os); break;
            case 2: tokens_four_rows<Rows, Vnni, 2>(p, stride, x, t0, s4, s4 + 4 * blocks, o, ldo, os); break;
            case 3: tokens_four_rows<Rows, Vnni, 3>(p, stride, x, t0, s4, s4 + 4 * blocks, o, ldo, os); break;
            default: tokens_four_rows<Rows, Vnni, 4>(p, stride, x, t0, s4, s4 + 4 * blocks, o, ldo, os); break;
          }
        }
      },
      [&](const uint8_t* p, float* o) {
        for (std::size_t t = 0; t < tokens; ++t) one_row(p, t, o + t * ldo);
      });
}

}  // namespace
}  // namespace talvek::gg
