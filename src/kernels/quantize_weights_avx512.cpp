// AVX-512 form of group quantization: 16 lanes, otherwise the steps of the
// scalar code (ref::) lane by lane, so the codes and scales are
// identical. Built with AVX-512 F/BW/VL flags; entered only after the
// run-time feature check.
#include <immintrin.h>

#include <cstdint>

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

}  // namespace

void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales) {
  // Codes q + 8 (0..15) narrowed to bytes, then each pair of bytes joined as
  // one byte, lower position in the low nibble: 16 positions in 8 bytes, the
  // little-endian order of the packed words.
  const __m128i pair = _mm_set1_epi16(0x1001);
  const __m512i eight = _mm512_set1_epi32(8);
  quantize_rows(data, rows, cols, gs, scales, 7.0f, [&](uint64_t r, uint64_t i, __m512i q) {
    const __m128i b = _mm512_cvtepi32_epi8(_mm512_add_epi32(q, eight));
    const __m128i nib = _mm_packus_epi16(_mm_maddubs_epi16(b, pair), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + r * (cols / 8) + i / 8), nib);
  });
}

void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales) {
  quantize_rows(data, rows, cols, gs, scales, 127.0f, [&](uint64_t r, uint64_t i, __m512i q) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + r * cols + i), _mm512_cvtepi32_epi8(q));
  });
}

}  // namespace talvek::avx512
