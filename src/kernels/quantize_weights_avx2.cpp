// AVX2 form of group quantization: the same steps as the scalar code
// (ref::), lane by lane, so the codes and scales are identical. Built
// with AVX2 flags; entered only after the run-time feature check.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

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

}  // namespace

void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales) {
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i eight = _mm256_set1_epi32(8);
  quantize_rows(data, rows, cols, gs, scales, 7.0f, [&](uint64_t r, uint64_t i, __m256i q) {
    __m256i v = _mm256_sllv_epi32(_mm256_add_epi32(q, eight), shifts);
    __m128i h = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    h = _mm_or_si128(h, _mm_shuffle_epi32(h, 0x4E));
    h = _mm_or_si128(h, _mm_shuffle_epi32(h, 0xB1));
    packed[r * (cols / 8) + i / 8] = static_cast<uint32_t>(_mm_cvtsi128_si32(h));
  });
}

void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales) {
  quantize_rows(data, rows, cols, gs, scales, 127.0f, [&](uint64_t r, uint64_t i, __m256i q) {
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    const __m128i b = _mm_packs_epi16(w, w);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + r * cols + i), b);
  });
}

}  // namespace talvek::avx2
