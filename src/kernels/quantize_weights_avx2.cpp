// AVX2 form of group quantization: the same steps as the scalar code
// (ref::), lane by lane, so the codes and scales are identical. Built
// with AVX2 flags; entered only after the run-time feature check.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/quantize_weights.hpp"
#include "kernels/quantize_weights_simd.hpp"

namespace talvek::avx2 {

namespace {

inline __m256 load_bf16(const uint16_t* p) {
  return _mm256_castsi256_ps(
      _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 16));
}

inline float group_amax(const uint16_t* x, uint64_t gs) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 m = _mm256_setzero_ps();
  for (uint64_t i = 0; i < gs; i += 8) m = _mm256_max_ps(_mm256_and_ps(load_bf16(x + i), abs_mask), m);  // NaN lanes keep m
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

// q = clamp(round_half_away(x * inv)) for 8 lanes; NaN products give 0.
inline __m256i quantize8(__m256 x, __m256 inv, __m256 qmin, __m256 qmax) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 sign_mask = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  __m256 v = _mm256_mul_ps(x, inv);
  const __m256 ordered = _mm256_cmp_ps(v, v, _CMP_ORD_Q);
  v = _mm256_and_ps(v, ordered);
  v = _mm256_max_ps(_mm256_min_ps(v, _mm256_set1_ps(256.0f)), _mm256_set1_ps(-256.0f));
  const __m256 a = _mm256_and_ps(v, abs_mask);
  const __m256 t = _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 up = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(a, t), _mm256_set1_ps(0.5f), _CMP_GE_OQ), _mm256_set1_ps(1.0f));
  __m256 r = _mm256_or_ps(_mm256_add_ps(t, up), _mm256_and_ps(v, sign_mask));
  r = _mm256_max_ps(_mm256_min_ps(r, qmax), qmin);
  return _mm256_cvttps_epi32(r);
}

template <class Store>
void quantize_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint16_t* scales, float qmax_s,
                   Store store) {
  const __m256 qmax = _mm256_set1_ps(qmax_s), qmin = _mm256_set1_ps(-qmax_s - 1.0f);
  quant_simd::quantize_groups<8>(
      data, rows, cols, gs, scales, qmax_s, group_amax,
      [&](const uint16_t* p, float inv) { return quantize8(load_bf16(p), _mm256_set1_ps(inv), qmin, qmax); }, store);
}

// Eight INT4 codes (q in -8 .. 7) as one word, position i in bits 4i .. 4i + 3.
inline uint32_t nibble_word(__m256i q) {
  const __m256i v = _mm256_sllv_epi32(_mm256_add_epi32(q, _mm256_set1_epi32(8)), _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28));
  __m128i h = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  h = _mm_or_si128(h, _mm_shuffle_epi32(h, 0x4E));
  h = _mm_or_si128(h, _mm_shuffle_epi32(h, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(h));
}

// clamp(rint(x * inv), -8, 7), ties to even.
inline __m256 mse_code8(__m256 x, __m256 inv) {
  const __m256 v = _mm256_round_ps(_mm256_mul_ps(x, inv), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(-8.0f)), _mm256_set1_ps(7.0f));
}

// s * (s * q - 2 * p) in f64, four lanes.
inline __m256d mse_err4(__m128 s, __m128 q, __m128 p) {
  const __m256d sd = _mm256_cvtps_pd(s), pd = _mm256_cvtps_pd(p);
  return _mm256_mul_pd(sd, _mm256_sub_pd(_mm256_mul_pd(sd, _mm256_cvtps_pd(q)), _mm256_add_pd(pd, pd)));
}

// Four 64-bit lane masks as four 32-bit ones.
inline __m128 narrow_mask(__m256d m) {
  return _mm256_castps256_ps128(_mm256_permutevar8x32_ps(_mm256_castpd_ps(m), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
}

inline __m128 low4(__m256 v) { return _mm256_castps256_ps128(v); }
inline __m128 high4(__m256 v) { return _mm256_extractf128_ps(v, 1); }

}  // namespace

void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales) {
  quantize_rows(data, rows, cols, gs, scales, 7.0f,
                [&](uint64_t r, uint64_t i, __m256i q) { packed[r * (cols / 8) + i / 8] = nibble_word(q); });
}

void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales) {
  quantize_rows(data, rows, cols, gs, scales, 127.0f, [&](uint64_t r, uint64_t i, __m256i q) {
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    const __m128i b = _mm_packs_epi16(w, w);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + r * cols + i), b);
  });
}

// The least-squares rule of the scalar code with one group per lane: eight
// groups (consecutive in memory, across rows) at a time, their values
// gathered into a position-major buffer, so that every lane adds its group in
// position order. The groups left over, and those the search leaves to the
// absmax rule, go through the scalar steps.
void quantize_int4_rows_mse(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                            uint16_t* scales) {
  using namespace quant_simd;
  const uint64_t n = rows * (cols / gs), wpg = gs / 8;  // groups; words per group
  std::vector<float> xt(gs * 8), one(gs);
  const __m256i by_group = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                              _mm256_set1_epi32(static_cast<int>(gs)));
  const __m256 zero = _mm256_setzero_ps();
  uint64_t g0 = 0;
  for (; g0 + 8 <= n; g0 += 8) {
    const uint16_t* base = data + g0 * gs;
    __m256 hi = zero, lo = zero;
    for (uint64_t i = 0; i < gs; i += 2) {
      // positions i and i + 1 of every group
      const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base + i), by_group, 2);
      __m256 a = _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
      __m256 b = _mm256_castsi256_ps(_mm256_and_si256(w, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
      a = _mm256_and_ps(a, _mm256_cmp_ps(a, a, _CMP_ORD_Q));  // NaN counts as 0
      b = _mm256_and_ps(b, _mm256_cmp_ps(b, b, _CMP_ORD_Q));
      _mm256_storeu_ps(xt.data() + i * 8, a);
      _mm256_storeu_ps(xt.data() + (i + 1) * 8, b);
      hi = _mm256_max_ps(hi, _mm256_max_ps(a, b));
      lo = _mm256_min_ps(lo, _mm256_min_ps(a, b));
    }
    const __m256 neg_lo = _mm256_sub_ps(zero, lo);
    const __m256 negative = _mm256_cmp_ps(hi, neg_lo, _CMP_GT_OQ);
    __m256 amax = _mm256_blendv_ps(neg_lo, hi, negative);
    const __m256 searched = _mm256_and_ps(_mm256_cmp_ps(amax, _mm256_set1_ps(kMseLowest), _CMP_GE_OQ),
                                          _mm256_cmp_ps(amax, _mm256_set1_ps(kMseHighest), _CMP_LE_OQ));
    amax = _mm256_blendv_ps(_mm256_set1_ps(1.0f), amax, searched);  // others: harmless values
    __m256d best_lo = _mm256_set1_pd(HUGE_VAL), best_hi = _mm256_set1_pd(HUGE_VAL);
    __m256i best_bits = _mm256_setzero_si256();
    __m256 best_inv = zero;
    // Three candidates per sweep over the positions: their sums are
    // independent chains, each still added in position order.
    static_assert(kMseCandidates % 3 == 0);
    for (int c0 = 0; c0 < kMseCandidates; c0 += 3) {
      __m256 inv[3], p[3], q2[3];
      for (int j = 0; j < 3; ++j) {
        const __m256 d = _mm256_set1_ps(kMseDivisors[c0 + j]);
        inv[j] = _mm256_div_ps(_mm256_blendv_ps(d, _mm256_sub_ps(zero, d), negative), amax);
        p[j] = q2[j] = zero;
      }
      for (uint64_t i = 0; i < gs; ++i) {
        const __m256 x = _mm256_loadu_ps(xt.data() + i * 8);
        for (int j = 0; j < 3; ++j) {
          const __m256 q = mse_code8(x, inv[j]);
          p[j] = _mm256_fmadd_ps(x, q, p[j]);  // x * q is exact: the same sum as a multiply, then an add
          q2[j] = _mm256_fmadd_ps(q, q, q2[j]);
        }
      }
      for (int j = 0; j < 3; ++j) {  // in candidate order: the first of the least error wins
        __m256i bits = _mm256_castps_si256(_mm256_div_ps(p[j], q2[j]));
        bits = _mm256_add_epi32(bits, _mm256_add_epi32(_mm256_set1_epi32(0x7FFF), _mm256_and_si256(_mm256_srli_epi32(bits, 16),
                                                                                                    _mm256_set1_epi32(1))));
        bits = _mm256_srli_epi32(bits, 16);
        const __m256 s = _mm256_castsi256_ps(_mm256_slli_epi32(bits, 16));
        const __m256d e_lo = mse_err4(low4(s), low4(q2[j]), low4(p[j])), e_hi = mse_err4(high4(s), high4(q2[j]), high4(p[j]));
        const __m256d b_lo = _mm256_cmp_pd(e_lo, best_lo, _CMP_LT_OQ), b_hi = _mm256_cmp_pd(e_hi, best_hi, _CMP_LT_OQ);
        const __m256 better = _mm256_set_m128(narrow_mask(b_hi), narrow_mask(b_lo));
        best_lo = _mm256_blendv_pd(best_lo, e_lo, b_lo);
        best_hi = _mm256_blendv_pd(best_hi, e_hi, b_hi);
        best_bits = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(best_bits), _mm256_castsi256_ps(bits), better));
        best_inv = _mm256_blendv_ps(best_inv, inv[j], better);
      }
    }
    const __m128i b16 = _mm_packus_epi32(_mm256_castsi256_si128(best_bits), _mm256_extracti128_si256(best_bits, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scales + g0), b16);
    uint32_t* out = packed + g0 * wpg;
    alignas(32) uint32_t words[8];
    for (uint64_t w = 0; w < wpg; ++w) {
      __m256i word = _mm256_setzero_si256();
      for (uint64_t k = 0; k < 8; ++k) {
        const __m256i q = _mm256_cvtps_epi32(mse_code8(_mm256_loadu_ps(xt.data() + (8 * w + k) * 8), best_inv));
        word = _mm256_or_si256(word, _mm256_sllv_epi32(_mm256_add_epi32(q, _mm256_set1_epi32(8)),
                                                       _mm256_set1_epi32(static_cast<int>(4 * k))));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(words), word);
      for (uint64_t j = 0; j < 8; ++j) out[j * wpg + w] = words[j];
    }
    const int kept = _mm256_movemask_ps(searched);
    for (unsigned j = 0; j < 8; ++j)
      if (!((kept >> j) & 1)) scales[g0 + j] = absmax_group_int4(base + j * gs, gs, out + j * wpg);
  }
  for (; g0 < n; ++g0) scales[g0] = mse_group_words(data + g0 * gs, gs, one.data(), packed + g0 * wpg);
}

}  // namespace talvek::avx2
