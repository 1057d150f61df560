// The Q4_0 and Q4_K integer kernels over groups of four rows, for the AVX-512
// files (with VNNI's dot product or without). Internal linkage: included only
// by files built with AVX-512 flags, entered after the run-time check.
//
// Two rows per 512-bit register: the 16 quant bytes of a half block of both
// rows become 16-bit words by one zero extension (the second row's bytes
// inserted from memory, a blend off the shuffle port); the low nibbles are
// then a mask away and the high nibbles a shift away. The activation is laid
// out once per call with each half block repeated for the two rows of a
// register. Scale products and corrections stay in registers: the products
// permuted per block into the pair's two halves, the corrections of the four
// rows added in one register. Lanes, scale products and corrections are those
// of the scalar reference, in its order.
#pragma once

#include "kernels/gguf_avx512.hpp"
#include "kernels/thread_buffer.hpp"

namespace talvek::gg {
namespace {

// Per block j of 32: [x 0-15 | x 0-15] then [x 16-31 | x 16-31].

inline void lay_out_doubled(const int16_t* xq, std::size_t blocks, int16_t* xd) {
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 16));
    _mm512_storeu_si512(xd + 64 * j, _mm512_broadcast_i64x4(lo));
    _mm512_storeu_si512(xd + 64 * j + 32, _mm512_broadcast_i64x4(hi));
  }
}

// Bytes 0-15 at a and at b as the 16-bit words 0-15 and 16-31 (the insert
// from memory is a blend, off the shuffle port).
[[gnu::always_inline]] inline __m512i pair_words(const uint8_t* a, const uint8_t* b) {
  return _mm512_cvtepu8_epi16(_mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1));
}

// Exact sums of 32 weights per row (words 0-15 against the activation's
// first half, 16-31 against its second) in the reference's lanes: VNNI's
// 16-bit dot product, or multiply-adds and an add.
template <bool Vnni>
[[gnu::always_inline]] inline __m512i dot(__m512i w0, __m512i x0, __m512i w1, __m512i x1) {
  if constexpr (Vnni)
    return _mm512_dpwssd_epi32(_mm512_madd_epi16(w0, x0), w1, x1);
  else
    return _mm512_add_epi32(_mm512_madd_epi16(w0, x0), _mm512_madd_epi16(w1, x1));
}

inline __m512i load(const int16_t* p) { return _mm512_loadu_si512(p); }

// The lanes of two row pairs and the corrections of the four rows.
struct FourRows {
  PairIndex pk;
  PairRegs pairs[2];
  QuadCorr corr;
  // The rows' [fac | cc] registers of the next n blocks; their corrections.
  [[gnu::always_inline]] void set(const __m512 (&t)[4], std::size_t n) {
    pairs[0].set(t[0], t[1]);
    pairs[1].set(t[2], t[3]);
    corr.add(pairs[0].cc, pairs[1].cc, n);
  }
  // Pair p, block i of the n.
  [[gnu::always_inline]] void add(int p, __m512i isum, std::size_t i) { pairs[p].add(isum, pk.k[i]); }
  // Row r's result to out[r * os].
  void write(float* out, std::size_t os) const {
    for (int p = 0; p < 2; ++p) pairs[p].write(out + 2 * p * os, os, corr.row(2 * p), corr.row(2 * p + 1));
  }
};

// Four rows, rb bytes apart, of `blocks` blocks each; row r's result to
// out[r * os].
template <bool Vnni>
void q4_0_four_rows(const uint8_t* w, std::size_t rb, std::size_t blocks, const int16_t* xd, const float* xs,
                    const int32_t* xsum, float* out, std::size_t os) {
  const std::size_t ahead = ahead_of(blocks * kQ4Bytes, kRows);
  const __m512i m4 = _mm512_set1_epi16(0x0F);
  FourRows sums;
  for (std::size_t j0 = 0; j0 < blocks; j0 += 8) {
    const std::size_t nb = blocks - j0 < 8 ? blocks - j0 : 8;
    __m512 t[4];
    q4_0_factors<4>(w, rb, j0, nb, xs, xsum, t);
    sums.set(t, nb);
    for (std::size_t i = 0; i < nb; ++i) {
      const std::size_t j = j0 + i;
      const __m512i x0 = load(xd + 64 * j), x1 = load(xd + 64 * j + 32);
      if (j % 4 == 0)
        for (int r = 0; r < 4; ++r) request(w + r * rb + j * kQ4Bytes, ahead, 4 * kQ4Bytes);
      for (int p = 0; p < 2; ++p) {
        const uint8_t* qs = w + (2 * p) * rb + j * kQ4Bytes + 2;
        const __m512i z = pair_words(qs, qs + rb);
        sums.add(p, dot<Vnni>(_mm512_and_si512(z, m4), x0, _mm512_srli_epi16(z, 4), x1), i);
      }
    }
  }
  sums.write(out, os);
}

template <bool Vnni>
void q4_k_four_rows(const uint8_t* w, std::size_t rb, std::size_t supers, const int16_t* xd, const float* xs,
                    const int32_t* xsum, float* out, std::size_t os) {
  const std::size_t ahead = ahead_of(supers * kQ4KBytes, kRows);
  const __m512i m4 = _mm512_set1_epi16(0x0F);
  FourRows sums;
  for (std::size_t sb = 0; sb < supers; ++sb) {
    __m512 t[4];
    k_factors4(w, rb, sb, xs, xsum, t);
    sums.set(t, 8);
    for (int c = 0; c < 4; ++c) {
      // Row c's requests: one row per step rather than all four at once
      // (measured on the layer forward, 300 alternated rounds: 4 % faster).
      request(w + c * rb + sb * kQ4KBytes, ahead, kQ4KBytes);
      // Sub-blocks 2c (low nibbles) and 2c + 1 (high nibbles) of quant bytes 32c .. 32c + 31.
      const std::size_t j = 8 * sb + 2 * static_cast<std::size_t>(c);
      const __m512i lx0 = load(xd + 64 * j), lx1 = load(xd + 64 * j + 32);
      const __m512i hx0 = load(xd + 64 * j + 64), hx1 = load(xd + 64 * j + 96);
      for (int p = 0; p < 2; ++p) {
        const uint8_t* q = w + (2 * p) * rb + sb * kQ4KBytes + 16 + 32 * c;
        const __m512i z0 = pair_words(q, q + rb), z1 = pair_words(q + 16, q + 16 + rb);
        sums.add(p, dot<Vnni>(_mm512_and_si512(z0, m4), lx0, _mm512_and_si512(z1, m4), lx1), 2 * c);
        sums.add(p, dot<Vnni>(_mm512_srli_epi16(z0, 4), hx0, _mm512_srli_epi16(z1, 4), hx1), 2 * c + 1);
      }
    }
  }
  sums.write(out, os);
}

// out[r] for `rows` rows of Q4_0 (K false) or Q4_K (K true) blocks: groups of
// four (by_rows) through the kernels above, the rows past the last group
// through one_row(row bytes, out).
template <bool Vnni, bool K, class OneRow>
void q4_matvec(const uint8_t* w, const int16_t* xq, const float* xs, const int32_t* xsum, float* out,
               std::size_t rows, std::size_t cols, OneRow one_row) {
  const std::size_t blocks = cols / 32, rb = K ? cols / 256 * kQ4KBytes : blocks * kQ4Bytes;
  if (rows < kRows) {
    for (std::size_t r = 0; r < rows; ++r) one_row(w + r * rb, out + r);
    return;
  }
  ThreadBuffer<3> buf(blocks * 32);  // 64 int16 per block
  int16_t* xd = reinterpret_cast<int16_t*>(buf.data());
  lay_out_doubled(xq, blocks, xd);
  by_rows(
      w, rb, rows, out,
      [&](const uint8_t* p, std::size_t stride, float* o, std::size_t os) {
        if constexpr (K)
          q4_k_four_rows<Vnni>(p, stride, cols / 256, xd, xs, xsum, o, os);
        else
          q4_0_four_rows<Vnni>(p, stride, blocks, xd, xs, xsum, o, os);
      },
      one_row);
}

}  // namespace
}  // namespace talvek::gg
