// AVX-512 form of group quantization: 16 lanes, otherwise the steps of the
// scalar code (ref::) lane by lane, so the codes and scales are
// identical. Built with AVX-512 F/BW/VL flags; entered only after the
// run-time feature check.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/quantize_weights.hpp"
#include "kernels/quantize_weights_simd.hpp"

namespace talvek::avx512 {

namespace {

inline __m512 load_bf16(const uint16_t* p) {
  return _mm512_castsi512_ps(
      _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), 16));
}

inline float group_amax(const uint16_t* x, uint64_t gs) {
  __m512 m = _mm512_setzero_ps();
  for (uint64_t i = 0; i < gs; i += 16) m = _mm512_max_ps(_mm512_abs_ps(load_bf16(x + i)), m);  // NaN lanes keep m
  return _mm512_reduce_max_ps(m);
}

// q = clamp(round_half_away(x * inv)) for 16 lanes; NaN products give 0.
inline __m512i quantize16(__m512 x, __m512 inv, __m512 qmin, __m512 qmax) {
  __m512 v = _mm512_mul_ps(x, inv);
  v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), v);
  v = _mm512_max_ps(_mm512_min_ps(v, _mm512_set1_ps(256.0f)), _mm512_set1_ps(-256.0f));
  const __m512 a = _mm512_abs_ps(v);
  const __m512 t = _mm512_roundscale_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __mmask16 up = _mm512_cmp_ps_mask(_mm512_sub_ps(a, t), _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  __m512 r = _mm512_mask_add_ps(t, up, t, _mm512_set1_ps(1.0f));
  r = _mm512_castsi512_ps(_mm512_or_si512(
      _mm512_castps_si512(r), _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u)))));
  r = _mm512_max_ps(_mm512_min_ps(r, qmax), qmin);
  return _mm512_cvttps_epi32(r);
}

template <class Store>
void quantize_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint16_t* scales, float qmax_s,
                   Store store) {
  const __m512 qmax = _mm512_set1_ps(qmax_s), qmin = _mm512_set1_ps(-qmax_s - 1.0f);
  quant_simd::quantize_groups<16>(
      data, rows, cols, gs, scales, qmax_s, group_amax,
      [&](const uint16_t* p, float inv) { return quantize16(load_bf16(p), _mm512_set1_ps(inv), qmin, qmax); }, store);
}

// Sixteen INT4 codes (q + 8, q in -8 .. 7) into 8 bytes, the lower position
// of each pair in the low nibble: the little-endian order of the packed words.
inline void store_nibbles(uint32_t* dst, __m512i q) {
  const __m128i b = _mm512_cvtepi32_epi8(_mm512_add_epi32(q, _mm512_set1_epi32(8)));
  const __m128i nib = _mm_packus_epi16(_mm_maddubs_epi16(b, _mm_set1_epi16(0x1001)), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), nib);
}

// clamp(rint(x * inv), -8, 7), ties to even.
inline __m512 mse_code16(__m512 x, __m512 inv) {
  const __m512 v = _mm512_roundscale_ps(_mm512_mul_ps(x, inv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(-8.0f)), _mm512_set1_ps(7.0f));
}

// s * (s * q - 2 * p) in f64, eight lanes.
inline __m512d mse_err8(__m256 s, __m256 q, __m256 p) {
  const __m512d sd = _mm512_cvtps_pd(s), pd = _mm512_cvtps_pd(p);
  return _mm512_mul_pd(sd, _mm512_sub_pd(_mm512_mul_pd(sd, _mm512_cvtps_pd(q)), _mm512_add_pd(pd, pd)));
}

inline __m256 low8(__m512 v) { return _mm512_castps512_ps256(v); }
inline __m256 high8(__m512 v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }

}  // namespace

void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales) {
  // Codes q + 8 (0..15) narrowed to bytes, then each pair of bytes joined as
  // one byte, lower position in the low nibble: 16 positions in 8 bytes, the
  // little-endian order of the packed words.
  quantize_rows(data, rows, cols, gs, scales, 7.0f,
                [&](uint64_t r, uint64_t i, __m512i q) { store_nibbles(packed + r * (cols / 8) + i / 8, q); });
}

void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales) {
  quantize_rows(data, rows, cols, gs, scales, 127.0f, [&](uint64_t r, uint64_t i, __m512i q) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + r * cols + i), _mm512_cvtepi32_epi8(q));
  });
}

}  // namespace talvek::avx512

namespace talvek::avx512 {

// The least-squares rule of the scalar code with one group per lane: sixteen
// groups (consecutive in memory, across rows) at a time, their values
// gathered into a position-major buffer, so that every lane adds its group in
// position order. The groups left over, and those the search leaves to the
// absmax rule, go through the scalar steps.
void quantize_int4_rows_mse(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                            uint16_t* scales) {
  using namespace quant_simd;
  const uint64_t n = rows * (cols / gs), wpg = gs / 8;  // groups; words per group
  std::vector<float> xt(gs * 16), one(gs);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i by_group = _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int>(gs)));
  const __m512i by_words = _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int>(wpg)));
  uint64_t g0 = 0;
  for (; g0 + 16 <= n; g0 += 16) {
    const uint16_t* base = data + g0 * gs;
    __m512 hi = _mm512_setzero_ps(), lo = _mm512_setzero_ps();
    for (uint64_t i = 0; i < gs; i += 2) {
      // positions i and i + 1 of every group
      const __m512i w = _mm512_i32gather_epi32(by_group, base + i, 2);
      __m512 a = _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
      __m512 b = _mm512_castsi512_ps(_mm512_and_si512(w, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
      a = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(a, a, _CMP_ORD_Q), a);  // NaN counts as 0
      b = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(b, b, _CMP_ORD_Q), b);
      _mm512_storeu_ps(xt.data() + i * 16, a);
      _mm512_storeu_ps(xt.data() + (i + 1) * 16, b);
      hi = _mm512_max_ps(hi, _mm512_max_ps(a, b));
      lo = _mm512_min_ps(lo, _mm512_min_ps(a, b));
    }
    const __m512 neg_lo = _mm512_sub_ps(_mm512_setzero_ps(), lo);
    const __mmask16 negative = _mm512_cmp_ps_mask(hi, neg_lo, _CMP_GT_OQ);
    __m512 amax = _mm512_mask_mov_ps(neg_lo, negative, hi);
    const __mmask16 searched = _mm512_cmp_ps_mask(amax, _mm512_set1_ps(kMseLowest), _CMP_GE_OQ) &
                               _mm512_cmp_ps_mask(amax, _mm512_set1_ps(kMseHighest), _CMP_LE_OQ);
    amax = _mm512_mask_mov_ps(_mm512_set1_ps(1.0f), searched, amax);  // others: harmless values
    __m512d best_lo = _mm512_set1_pd(HUGE_VAL), best_hi = _mm512_set1_pd(HUGE_VAL);
    __m512i best_bits = _mm512_setzero_si512();
    __m512 best_inv = _mm512_setzero_ps();
    // Three candidates per sweep over the positions: their sums are
    // independent chains, each still added in position order.
    static_assert(kMseCandidates % 3 == 0);
    for (int c0 = 0; c0 < kMseCandidates; c0 += 3) {
      __m512 inv[3], p[3], q2[3];
      for (int j = 0; j < 3; ++j) {
        const __m512 d = _mm512_set1_ps(kMseDivisors[c0 + j]);
        inv[j] = _mm512_div_ps(_mm512_mask_sub_ps(d, negative, _mm512_setzero_ps(), d), amax);
        p[j] = q2[j] = _mm512_setzero_ps();
      }
      for (uint64_t i = 0; i < gs; ++i) {
        const __m512 x = _mm512_loadu_ps(xt.data() + i * 16);
        for (int j = 0; j < 3; ++j) {
          const __m512 q = mse_code16(x, inv[j]);
          p[j] = _mm512_fmadd_ps(x, q, p[j]);  // x * q is exact: the same sum as a multiply, then an add
          q2[j] = _mm512_fmadd_ps(q, q, q2[j]);
        }
      }
      for (int j = 0; j < 3; ++j) {  // in candidate order: the first of the least error wins
        __m512i bits = _mm512_castps_si512(_mm512_div_ps(p[j], q2[j]));
        bits = _mm512_add_epi32(bits, _mm512_add_epi32(_mm512_set1_epi32(0x7FFF), _mm512_and_si512(_mm512_srli_epi32(bits, 16),
                                                                                                    _mm512_set1_epi32(1))));
        bits = _mm512_srli_epi32(bits, 16);
        const __m512 s = _mm512_castsi512_ps(_mm512_slli_epi32(bits, 16));
        const __m512d e_lo = mse_err8(low8(s), low8(q2[j]), low8(p[j]));
        const __m512d e_hi = mse_err8(high8(s), high8(q2[j]), high8(p[j]));
        const __mmask8 b_lo = _mm512_cmp_pd_mask(e_lo, best_lo, _CMP_LT_OQ);
        const __mmask8 b_hi = _mm512_cmp_pd_mask(e_hi, best_hi, _CMP_LT_OQ);
        const __mmask16 better = static_cast<__mmask16>(b_lo | (b_hi << 8));
        best_lo = _mm512_mask_mov_pd(best_lo, b_lo, e_lo);
        best_hi = _mm512_mask_mov_pd(best_hi, b_hi, e_hi);
        best_bits = _mm512_mask_mov_epi32(best_bits, better, bits);
        best_inv = _mm512_mask_mov_ps(best_inv, better, inv[j]);
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(scales + g0), _mm512_cvtepi32_epi16(best_bits));
    uint32_t* out = packed + g0 * wpg;
    for (uint64_t w = 0; w < wpg; ++w) {
      __m512i word = _mm512_setzero_si512();
      for (uint64_t k = 0; k < 8; ++k) {
        const __m512i q = _mm512_cvtps_epi32(mse_code16(_mm512_loadu_ps(xt.data() + (8 * w + k) * 16), best_inv));
        word = _mm512_or_si512(word, _mm512_sllv_epi32(_mm512_add_epi32(q, _mm512_set1_epi32(8)),
                                                     _mm512_set1_epi32(static_cast<int>(4 * k))));
      }
      _mm512_i32scatter_epi32(out + w, by_words, word, 4);
    }
    for (unsigned j = 0; j < 16; ++j)
      if (!((searched >> j) & 1u)) scales[g0 + j] = absmax_group_int4(base + j * gs, gs, out + j * wpg);
  }
  for (; g0 < n; ++g0) scales[g0] = mse_group_words(data + g0 * gs, gs, one.data(), packed + g0 * wpg);
}

}  // namespace talvek::avx512
