// AVX-512 integer kernels over GGML blocks. Built with AVX-512 F/BW/VL
// flags; entered only after the run-time feature check. Q4_0 and Q4_K run
// their groups of four rows through gguf_q4_avx512.hpp; this file keeps Q8_0
// and the single rows past the last group.
//
// Four rows at a time, so that their lane accumulators and corrections form
// independent chains, and the activation block is loaded once for the four.
// Each row's block sums are formed as the reference's lanes (lane l holds
// values 2l, 2l+1, 16+2l and 17+2l: one multiply-add over values 0-15 and
// one over 16-31, added). The scale products of eight blocks of a row are
// computed at once in the reference's order and read back one by one; the
// corrections are added one by one in block order. The four rows of a group
// lie a quarter of the matrix apart (by_rows); every row requests, every few
// blocks, the lines a fixed distance ahead in its own stream (the same
// position some rows further on in its quarter).
#include <immintrin.h>

#include <cstring>

#include "kernels/gguf_q4_avx512.hpp"
#include "kernels/gguf_tokens_avx512.hpp"
#include "kernels/gguf_matvec.hpp"

namespace talvek::avx512 {

namespace {

using namespace gg;

// Q8_0 rows in pairs (P pairs of rows rb bytes apart; row r's result to
// out[r * os]), or one single Q8_0 or Q4_0 row (P == 0; the Q4_0 rows past
// the last group of four).
template <int P, bool Q4>
void q4_0_q8_0_rows(const uint8_t* w, std::size_t rb, std::size_t blocks, const int16_t* xq, const float* xs,
                    const int32_t* xsum, float* out, std::size_t os) {
  static_assert(P == 0 || !Q4, "Q4_0 row groups go through q4_matvec");
  constexpr int R = RowSums<P>::R;
  constexpr std::size_t kBytes = Q4 ? gg::kQ4Bytes : gg::kQ8Bytes;
  const std::size_t ahead = ahead_of(blocks * kBytes, R);
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  Factors<R> f;
  RowSums<P> sums(f);
  for (std::size_t j0 = 0; j0 < blocks; j0 += 8) {
    const std::size_t nb = blocks - j0 < 8 ? blocks - j0 : 8;
    block_factors<R, Q4, kBytes>(w, rb, j0, nb, xs, xsum, f);
    for (std::size_t i = 0; i < nb; ++i) {
      const std::size_t j = j0 + i;
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 16));
      if (j % 4 == 0)
        for (int r = 0; r < R; ++r) request(w + r * rb + j * kBytes, ahead, 4 * kBytes);
      if constexpr (P == 0) {
        const uint8_t* b = w + j * kBytes;
        __m256i lo, hi;
        if constexpr (Q4) {
          const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2));
          lo = _mm256_cvtepu8_epi16(_mm_and_si128(q, _mm256_castsi256_si128(m4)));
          hi = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(q, 4), _mm256_castsi256_si128(m4)));
        } else {
          lo = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2)));
          hi = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 18)));
        }
        sums.template add_single<Q4>(lanes(lo, hi, x0, x1), static_cast<int>(i));
      } else {
        const __m512i xx0 = _mm512_broadcast_i64x4(x0), xx1 = _mm512_broadcast_i64x4(x1);
        for (int p = 0; p < P; ++p) {
          const uint8_t* b0 = w + (2 * p) * rb + j * kBytes;
          const uint8_t* b1 = b0 + rb;
          const __m512i lo = _mm512_cvtepi8_epi16(pair128(b0 + 2, b1 + 2));
          const __m512i hi = _mm512_cvtepi8_epi16(pair128(b0 + 18, b1 + 18));
          sums.template add_pair<false>(p, _mm512_add_epi32(_mm512_madd_epi16(lo, xx0), _mm512_madd_epi16(hi, xx1)),
                                        static_cast<int>(i));
        }
      }
    }
  }
  sums.write(out, os);
}

// One row (the rows past the last group of four).
void q4_k_row(const uint8_t* w, std::size_t supers, const int16_t* xq, const float* xs, const int32_t* xsum,
              float* out) {
  const std::size_t rb = supers * gg::kQ4KBytes, ahead = ahead_of(rb, 1);
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  Factors<1> f;
  RowSums<0> sums(f);
  for (std::size_t sb = 0; sb < supers; ++sb) {
    k_factors<1>(w, rb, sb, ahead, xs, xsum, f);
    for (int c = 0; c < 4; ++c) {
      const std::size_t j = 8 * sb + 2 * static_cast<std::size_t>(c);
      const __m256i x[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 16)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 32)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 48))};
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + sb * gg::kQ4KBytes + 16 + 32 * c));
      const __m256i nib[2] = {_mm256_and_si256(q, m4), _mm256_and_si256(_mm256_srli_epi16(q, 4), m4)};
      for (int h = 0; h < 2; ++h) {
        const __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(nib[h]));
        const __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(nib[h], 1));
        sums.template add_single<true>(lanes(lo, hi, x[2 * h], x[2 * h + 1]), 2 * c + h);
      }
    }
  }
  sums.write(out);
}

}  // namespace

void matvec_q8_0(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t blocks = cols / 32;
  const std::size_t rb = blocks * gg::kQ8Bytes;
  by_rows(
      w, rb, rows, out,
      [&](const uint8_t* p, std::size_t stride, float* o, std::size_t os) {
        q4_0_q8_0_rows<kRows / 2, false>(p, stride, blocks, xq, xs, xsum, o, os);
      },
      [&](const uint8_t* p, float* o) { q4_0_q8_0_rows<0, false>(p, rb, blocks, xq, xs, xsum, o, 1); });
}

void matvec_q4_0(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t blocks = cols / 32;
  q4_matvec<false, false>(w, xq, xs, xsum, out, rows, cols, [&](const uint8_t* p, float* o) {
    q4_0_q8_0_rows<0, true>(p, blocks * gg::kQ4Bytes, blocks, xq, xs, xsum, o, 1);
  });
}

void matvec_q4_k(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t supers = cols / 256;
  q4_matvec<false, true>(w, xq, xs, xsum, out, rows, cols,
                         [&](const uint8_t* p, float* o) { q4_k_row(p, supers, xq, xs, xsum, o); });
}

namespace {
// Row p alone, as a matrix of one row.
GgmlMatrix single_row(const GgmlMatrix& m, const uint8_t* p) {
  const std::size_t row_bytes = m.cols / ggml_block_elems(m.type) * ggml_block_bytes(m.type);
  return {m.type, {p, row_bytes}, 1, m.cols};
}
}  // namespace

void matmul_q8_0(const GgmlMatrix& m, const BlockBatch& x, float* out, std::size_t ldo) {
  tokens_matmul<Q80Rows, false>(m.data.data(), m.rows, {x.values.data(), x.scales.data(), x.sums.data(), m.cols},
                                x.tokens, out, ldo, [&](const uint8_t* p, std::size_t t, float* o) {
                                  matvec_q8_0(single_row(m, p), x.token(t, m.cols), o);
                                });
}

void matmul_q4_0(const GgmlMatrix& m, const BlockBatch& x, float* out, std::size_t ldo) {
  tokens_matmul<Q40Rows, false>(m.data.data(), m.rows, {x.values.data(), x.scales.data(), x.sums.data(), m.cols},
                                x.tokens, out, ldo, [&](const uint8_t* p, std::size_t t, float* o) {
                                  matvec_q4_0(single_row(m, p), x.token(t, m.cols), o);
                                });
}

void matmul_q4_k(const GgmlMatrix& m, const BlockBatch& x, float* out, std::size_t ldo) {
  tokens_matmul<Q4KRows, false>(m.data.data(), m.rows, {x.values.data(), x.scales.data(), x.sums.data(), m.cols},
                                x.tokens, out, ldo, [&](const uint8_t* p, std::size_t t, float* o) {
                                  matvec_q4_k(single_row(m, p), x.token(t, m.cols), o);
                                });
}

}  // namespace talvek::avx512
