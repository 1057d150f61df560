// AVX-512 pieces shared by the GGML integer kernels of the AVX-512 files:
// the row accumulators (two rows per 512-bit register), the scale loads and
// the requests ahead. Internal linkage: included only by files built with
// AVX-512 F/BW/VL flags, entered after the run-time feature check.
#pragma once

#include <immintrin.h>

#include <cstring>

#include "kernels/gguf_common.hpp"
#include "kernels/stream_params.hpp"

namespace talvek::gg {
namespace {

constexpr int kRows = 4;

// Distance of the requests of a row read beside `streams` - 1 others (each
// streaming through rows of its own, see by_rows): the first multiple of the
// row's bytes past its share of the processor's distance
// (stream_params().gguf_ahead), so that a request lands on the position being
// read in a row further on in the same stream (0: no requests).
std::size_t ahead_of(std::size_t row_bytes, std::size_t streams) {
  const std::size_t share = stream_params().gguf_ahead / streams;
  return (share + row_bytes - 1) / row_bytes * row_bytes;
}

// Requests the `bytes` at p + ahead; none when the distance is 0.
[[gnu::always_inline]] inline void request(const uint8_t* p, std::size_t ahead, std::size_t bytes) {
  if (ahead == 0) return;
  for (std::size_t off = 0; off < bytes; off += 64)
    _mm_prefetch(reinterpret_cast<const char*>(p) + ahead + off, _MM_HINT_T0);
}

inline float finish(__m256 acc, float corr) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  return gg::lane_sum(l) - corr;
}

// Exact sums of 32 weights (int16, values 0-15 in lo, 16-31 in hi) times the
// block's activations, in the reference's lanes.
inline __m256i lanes(__m256i lo, __m256i hi, __m256i x0, __m256i x1) {
  return _mm256_add_epi32(_mm256_madd_epi16(lo, x0), _mm256_madd_epi16(hi, x1));
}

// The f16 scales at p, p + stride, ... (n of them, up to 8) as floats,
// gathered in registers (small stores read back as one vector would stall).
inline __m256 f16_scales(const uint8_t* p, int stride, std::size_t n) {
  const __m256i idx = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(stride));
  const __m256i words = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), static_cast<__mmask8>((1u << n) - 1),
                                                     idx, p, 1);
  return _mm256_cvtph_ps(_mm256_cvtepi32_epi16(words));
}

// The same for Q4_0 blocks (stride 18): the scales of eight blocks are the
// 16-bit words 0, 9, ..., 63 of the first 128 bytes, which one two-register
// word permute picks (a gather costs about as much as the four-row kernel's
// work on a block; Q4_0 layer forward 0.93 of the time). Words past the n
// blocks are not read.
inline __m256 q4_0_scales(const uint8_t* p, std::size_t n) {
  __m512i lo, hi;
  if (n == 8) {
    lo = _mm512_loadu_si512(p);
    hi = _mm512_loadu_si512(p + 64);
  } else {
    const std::size_t words = 9 * (n - 1) + 1;  // through the last scale
    const auto mask = [](std::size_t w) { return static_cast<__mmask32>(w >= 32 ? ~0u : (1u << w) - 1); };
    lo = _mm512_maskz_loadu_epi16(mask(words), p);
    hi = _mm512_maskz_loadu_epi16(mask(words > 32 ? words - 32 : 0), p + 64);
  }
  const __m512i idx = _mm512_zextsi128_si512(_mm_setr_epi16(0, 9, 18, 27, 36, 45, 54, 63));
  return _mm256_cvtph_ps(_mm512_castsi512_si128(_mm512_permutex2var_epi16(lo, idx, hi)));
}

// Up to 8 floats from p, zero past n.
inline __m256 load_n(const float* p, std::size_t n) {
  return _mm256_maskz_loadu_ps(static_cast<__mmask8>((1u << n) - 1), p);
}

// Two rows per 512-bit register: the low half holds row r's lanes, the high
// half row r + 1's.
inline float finish_half(__m512 acc, int half, float corr) {
  return finish(half == 0 ? _mm512_castps512_ps256(acc)
                           : _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)),
                corr);
}

// [a x 8 | b x 8] from the factor arrays of two rows.
inline __m512 pair_factor(const float* fa, const float* fb) {
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm256_broadcast_ss(fa))),
                                             _mm256_castps_pd(_mm256_broadcast_ss(fb)), 1));
}

inline __m256i pair128(const uint8_t* a, const uint8_t* b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// The scale products (fac) and corrections (cc) of the eight blocks at hand,
// per row.
template <int R>
struct Factors {
  alignas(64) float v[R][16];  // per row: fac of the eight blocks, then cc
  float* fac(int r) { return v[r]; }
  float* cc(int r) { return v[r] + 8; }
};

// The lane accumulators and corrections of P row pairs (one single row when
// P == 0). Kept apart from the factors, which live in memory, so that the
// accumulators stay in registers.
template <int P>
struct RowSums {
  static constexpr int R = P == 0 ? 1 : 2 * P;
  const Factors<R>& f;
  __m512 pair[P == 0 ? 1 : P];
  __m256 single = _mm256_setzero_ps();
  float corr[R];
  explicit RowSums(const Factors<R>& factors) : f(factors) {
    for (auto& a : pair) a = _mm512_setzero_ps();
    for (auto& c : corr) c = 0.0f;
  }
  // Rows 2p and 2p + 1, block i of the eight: lanes += isum x scale product;
  // with Corr, each row's correction += its term.
  template <bool Corr>
  [[gnu::always_inline]] void add_pair(int p, __m512i isum, int i) {
    pair[p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), pair_factor(&f.v[2 * p][i], &f.v[2 * p + 1][i]), pair[p]);
    if constexpr (Corr) {
      corr[2 * p] = corr[2 * p] + f.v[2 * p][8 + i];
      corr[2 * p + 1] = corr[2 * p + 1] + f.v[2 * p + 1][8 + i];
    }
  }
  template <bool Corr>
  [[gnu::always_inline]] void add_single(__m256i isum, int i) {
    single = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_broadcast_ss(&f.v[0][i]), single);
    if constexpr (Corr) corr[0] = corr[0] + f.v[0][8 + i];
  }
  // Row r's result to out[r * os].
  [[gnu::always_inline]] void write(float* out, std::size_t os = 1) const {
    if constexpr (P == 0) {
      out[0] = finish(single, corr[0]);
    } else {
      for (int p = 0; p < P; ++p) {
        out[2 * p * os] = finish_half(pair[p], 0, corr[2 * p]);
        out[(2 * p + 1) * os] = finish_half(pair[p], 1, corr[2 * p + 1]);
      }
    }
  }
};

// Scale products (fac) and corrections (cc) of blocks j0 .. j0 + nb - 1 of R
// Q4_0 / Q8_0 rows: fac = d x s_j; Q4_0 also cc = ((d x 8) x s_j) x S_j.
template <int R, bool Q4, std::size_t kBytes>
[[gnu::always_inline]] inline void block_factors(const uint8_t* w, std::size_t rb, std::size_t j0, std::size_t nb,
                                                 const float* xs, const int32_t* xsum, Factors<R>& f) {
  const __m256 s = load_n(xs + j0, nb);
  const __m256 big_s = _mm256_cvtepi32_ps(_mm256_maskz_loadu_epi32(static_cast<__mmask8>((1u << nb) - 1), xsum + j0));
  for (int r = 0; r < R; ++r) {
    const uint8_t* first = w + r * rb + j0 * kBytes;
    const __m256 d = Q4 ? q4_0_scales(first, nb) : f16_scales(first, static_cast<int>(kBytes), nb);
    _mm256_store_ps(f.fac(r), _mm256_mul_ps(d, s));
    if constexpr (Q4)
      _mm256_store_ps(f.cc(r), _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(d, _mm256_set1_ps(8.0f)), s), big_s));
  }
}

// Scale products and corrections of super-block sb of R Q4_K rows:
// fac = (d x sc_k) x s_j, cc = ((dmin x m_k) x s_j) x S_j, both halves at
// once in one register ([d x sc | dmin x m], then x [s | s], then x [1 | S];
// the product by 1 is exact). The 6-bit scales and mins are unpacked as
// k_scale_min does, by two byte shuffles of the block's first 16 bytes:
//   k < 4:  sc = q[k] & 63,                          m = q[k + 4] & 63
//   k >= 4: sc = (q[k + 4] & 15) | (q[k - 4] >> 6) << 4, m = q[k + 4] >> 4 | (q[k] >> 6) << 4
// (q = bytes 4-15). Each row's lines `ahead` bytes further on are requested.
template <int R>
[[gnu::always_inline]] inline void k_factors(const uint8_t* w, std::size_t rb, std::size_t sb, std::size_t ahead,
                                             const float* xs, const int32_t* xsum, __m512 (&t)[R]) {
  const __m256 s = _mm256_loadu_ps(xs + 8 * sb);
  const __m256 big_s = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xsum + 8 * sb)));
  const __m512 ss = _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(s)));
  const __m512 one_s =
      _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(1.0f)), _mm256_castps_pd(big_s), 1));
  // Low parts: sc k<4 from q[k], sc k>=4 from q[k+4], m from q[k+4]; high parts from q[k-4] and q[k].
  const __m128i sh_low = _mm_setr_epi8(4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i sh_high = _mm_setr_epi8(-1, -1, -1, -1, 4, 5, 6, 7, -1, -1, -1, -1, 8, 9, 10, 11);
  const __m128i keep_low = _mm_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0);
  const __m128i keep_shifted = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15);
  const __m128i keep_high = _mm_setr_epi8(0, 0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 0, 48, 48, 48, 48);
  const __m512i d_dmin = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  for (int r = 0; r < R; ++r) {
    const uint8_t* blk = w + r * rb + sb * kQ4KBytes;
    request(blk, ahead, kQ4KBytes);
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk));
    const __m128i lo = _mm_shuffle_epi8(h, sh_low), hi = _mm_shuffle_epi8(h, sh_high);
    const __m128i bytes = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(lo, keep_low), _mm_and_si128(_mm_srli_epi16(lo, 4), keep_shifted)),
        _mm_and_si128(_mm_srli_epi16(hi, 2), keep_high));
    const __m512 sc_m = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes));
    const __m512 dd = _mm512_permutexvar_ps(d_dmin, _mm512_castps128_ps512(_mm_cvtph_ps(h)));
    t[r] = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(dd, sc_m), ss), one_s);
  }
}

// [d x sc_k | dmin x m_k] of four rows' super-blocks at blk, blk + rb, ...
// (products of an f16 by a 6-bit integer, exact): their block headers in the
// four 128-bit lanes of one register, unpacked together; then each row's
// lane widened.
[[gnu::always_inline]] inline void k_bases4(const uint8_t* blk, std::size_t rb, __m512 (&t)[4]) {
  const auto header = [&](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + r * rb)); };
  __m512i h = _mm512_castsi128_si512(header(0));
  h = _mm512_inserti32x4(h, header(1), 1);
  h = _mm512_inserti32x4(h, header(2), 2);
  h = _mm512_inserti32x4(h, header(3), 3);
  const auto lanes4 = [](__m128i v) { return _mm512_broadcast_i32x4(v); };
  const __m512i lo = _mm512_shuffle_epi8(h, lanes4(_mm_setr_epi8(4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13, 14, 15)));
  const __m512i hi = _mm512_shuffle_epi8(h, lanes4(_mm_setr_epi8(-1, -1, -1, -1, 4, 5, 6, 7, -1, -1, -1, -1, 8, 9, 10, 11)));
  const __m512i keep_low = lanes4(_mm_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 0, 0, 0, 0));
  const __m512i keep_shifted = lanes4(_mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15));
  const __m512i keep_high = lanes4(_mm_setr_epi8(0, 0, 0, 0, 48, 48, 48, 48, 0, 0, 0, 0, 48, 48, 48, 48));
  const __m512i bytes = _mm512_or_si512(
      _mm512_or_si512(_mm512_and_si512(lo, keep_low), _mm512_and_si512(_mm512_srli_epi16(lo, 4), keep_shifted)),
      _mm512_and_si512(_mm512_srli_epi16(hi, 2), keep_high));
  // d and dmin of the four rows (words 0 and 1 of each lane) as floats.
  const __m256 dm = _mm256_cvtph_ps(_mm512_castsi512_si128(
      _mm512_permutexvar_epi16(  // words 0, 1, 8, 9, 16, 17, 24, 25
          _mm512_setr_epi32(0x00010000, 0x00090008, 0x00110010, 0x00190018, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), h)));
  const __m512 dm4 = _mm512_castps256_ps512(dm);
  const __m128i row_bytes[4] = {_mm512_castsi512_si128(bytes), _mm512_extracti32x4_epi32(bytes, 1),
                                 _mm512_extracti32x4_epi32(bytes, 2), _mm512_extracti32x4_epi32(bytes, 3)};
  for (int r = 0; r < 4; ++r) {
    const __m512 sc_m = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(row_bytes[r]));
    const __m512 dd = _mm512_permutexvar_ps(
        _mm512_setr_epi32(2 * r, 2 * r, 2 * r, 2 * r, 2 * r, 2 * r, 2 * r, 2 * r, 2 * r + 1, 2 * r + 1, 2 * r + 1,
                          2 * r + 1, 2 * r + 1, 2 * r + 1, 2 * r + 1, 2 * r + 1),
        dm4);
    t[r] = _mm512_mul_ps(dd, sc_m);
  }
}

// The scale products and corrections of super-block sb of four rows, as
// k_factors: [d x sc | dmin x m] x [s | s] x [1 | S]. The caller requests the
// lines ahead.
[[gnu::always_inline]] inline void k_factors4(const uint8_t* w, std::size_t rb, std::size_t sb, const float* xs,
                                              const int32_t* xsum, __m512 (&t)[4]) {
  const __m256 s = _mm256_loadu_ps(xs + 8 * sb);
  const __m256 big_s = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xsum + 8 * sb)));
  const __m512 ss = _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(s)));
  const __m512 one_s =
      _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(1.0f)), _mm256_castps_pd(big_s), 1));
  k_bases4(w + sb * kQ4KBytes, rb, t);
  for (int r = 0; r < 4; ++r) t[r] = _mm512_mul_ps(_mm512_mul_ps(t[r], ss), one_s);
}

template <int R>
[[gnu::always_inline]] inline void k_factors(const uint8_t* w, std::size_t rb, std::size_t sb, std::size_t ahead,
                                             const float* xs, const int32_t* xsum, Factors<R>& f) {
  __m512 t[R];
  k_factors<R>(w, rb, sb, ahead, xs, xsum, t);
  for (int r = 0; r < R; ++r) _mm512_store_ps(f.v[r], t[r]);
}

// Q4_0 blocks j0 .. j0 + nb - 1 of R rows, fac and cc in one register per
// row: [d | d x 8] x [s | s] x [1 | S] (the products by 1 are exact).
template <int R>
[[gnu::always_inline]] inline void q4_0_factors(const uint8_t* w, std::size_t rb, std::size_t j0, std::size_t nb,
                                                const float* xs, const int32_t* xsum, __m512 (&t)[R]) {
  const __m256 s = load_n(xs + j0, nb);
  const __m256 big_s = _mm256_cvtepi32_ps(_mm256_maskz_loadu_epi32(static_cast<__mmask8>((1u << nb) - 1), xsum + j0));
  const __m512 ss = _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(s)));
  const __m512 one_s =
      _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(1.0f)), _mm256_castps_pd(big_s), 1));
  const __m512 one_8 =
      _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_set1_ps(1.0f)), _mm256_castps_pd(_mm256_set1_ps(8.0f)), 1));
  for (int r = 0; r < R; ++r) {
    const __m256 d = q4_0_scales(w + r * rb + j0 * kQ4Bytes, nb);
    const __m512 dd = _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(d)));
    t[r] = _mm512_mul_ps(_mm512_mul_ps(_mm512_mul_ps(dd, one_8), ss), one_s);
  }
}

// The lanes of one row pair (a, b), with the scale products of the blocks at
// hand in a register: lanes [a | b] += isum x [fac_a[k] | fac_b[k]], each
// lane the reference's fused step.
struct PairRegs {
  __m512 lanes = _mm512_setzero_ps();
  __m512 fac, cc;  // [fac_a | fac_b], [cc_a | cc_b]
  // From the rows' [fac | cc] registers.
  [[gnu::always_inline]] void set(__m512 ta, __m512 tb) {
    fac = _mm512_shuffle_f32x4(ta, tb, 0x44);
    cc = _mm512_shuffle_f32x4(ta, tb, 0xEE);
  }
  // idx: k in the low eight lanes, 8 + k in the high eight.
  [[gnu::always_inline]] void add(__m512i isum, __m512i idx) {
    lanes = _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_permutexvar_ps(idx, fac), lanes);
  }
  // Row a's result to out[0], row b's to out[os].
  [[gnu::always_inline]] void write(float* out, std::size_t os, float corr_a, float corr_b) const {
    out[0] = finish(_mm512_castps512_ps256(lanes), corr_a);
    out[os] = finish(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(lanes), 1)), corr_b);
  }
};

// The permute indices of PairRegs::add for blocks 0 .. 7.
struct PairIndex {
  __m512i k[8];
  PairIndex() {
    for (int i = 0; i < 8; ++i)
      k[i] = _mm512_add_epi32(_mm512_set1_epi32(i), _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8));
  }
};

// The corrections of four rows in lanes 0-3, added block by block in the
// reference's order: corr_r = corr_r + cc_r[k] for k = 0 .. n - 1.
struct QuadCorr {
  __m512 corr = _mm512_setzero_ps();
  // From the pairs' [cc_0 | cc_1] and [cc_2 | cc_3].
  [[gnu::always_inline]] void add(__m512 c01, __m512 c23, std::size_t n) {
    const __m512i base = _mm512_setr_epi32(0, 8, 16, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (std::size_t k = 0; k < n; ++k)
      corr = _mm512_add_ps(corr, _mm512_permutex2var_ps(c01, _mm512_add_epi32(base, _mm512_set1_epi32(static_cast<int>(k))), c23));
  }
  float row(int r) const {
    alignas(64) float v[16];
    _mm512_store_ps(v, corr);
    return v[r];
  }
};

// Rows in groups of kRows that lie a quarter of the matrix apart: group i
// takes rows i, i + q, i + 2q and i + 3q (q = rows / kRows), so that each
// row of a group streams through 4 KiB pages of its own. Four consecutive
// rows (1-2 KiB each in the usual shapes) would share their pages, and such
// streams read slower (the layer forward alternated in one process with
// groups of consecutive rows: Q4_K 0.80 of the time, Q4_0 0.85).
// four(first row, bytes between the group's rows, out, distance between their
// outputs) runs each group; one(row, out) each row past the last quarter.
template <class Rows4, class Rows1>
void by_rows(const uint8_t* w, std::size_t row_bytes, std::size_t rows, float* out, Rows4 four, Rows1 one) {
  const std::size_t q = rows / kRows;
  for (std::size_t r = 0; r < q; ++r) four(w + r * row_bytes, q * row_bytes, out + r, q);
  for (std::size_t r = kRows * q; r < rows; ++r) one(w + r * row_bytes, out + r);
}

}  // namespace
}  // namespace talvek::gg
