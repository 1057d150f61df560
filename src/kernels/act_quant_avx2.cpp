// AVX2 forms of the activation quantizers: the group quantizer (the same bits
// as the scalar one) and the fused SiLU-and-quantize kernel. Built with AVX2
// flags; entered only after the run-time feature check.
#include <immintrin.h>

#include <bit>

#include "kernels/act_quant.hpp"
#include "kernels/simd_avx2.hpp"

namespace talvek::avx2 {

namespace {

// The largest of eight int32 lanes.
inline int32_t hmax_epi32(__m256i v) {
  __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

constexpr int32_t kInfBits = 0x7F800000;

// The magnitudes' bit patterns are kept as int32 lanes: for magnitudes their
// order is the order of the values, and NaN and the infinities lie above
// every finite one, so one integer maximum gives the largest magnitude of a
// finite group and tells a non-finite one apart.
inline __m256i magnitude_bits(__m256 v) {
  return _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(0x7FFFFFFF));
}

// A group's scale from its largest magnitude amax (amax / 32767, or 1 for an
// all-zero group); returns the factor that maps amax to 32767.
inline float group_scale(float amax, float& scale) {
  scale = 1.0f;
  if (!(amax > 0.0f)) return 0.0f;
  scale = amax / 32767.0f;
  return 32767.0f / amax;
}

// The largest magnitude with NaN lanes passed over (a non-finite group only:
// the lanes are read a second time).
template <class Load>
float amax_without_nan(std::size_t base, std::size_t gs, Load load) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 vmax = _mm256_setzero_ps();
  for (std::size_t i = base; i < base + gs; i += 8)
    vmax = _mm256_max_ps(_mm256_and_ps(load(i), abs_mask), vmax);  // NaN lanes keep the old max
  return hmax_ps(vmax);
}

// The factor of a group whose magnitudes' largest bit pattern is `bits`, and
// its scale (NaN for a group that holds NaN or an infinity).
template <class Load>
float group_factor(int32_t bits, std::size_t base, std::size_t gs, float& scale, Load load) {
  if (bits < kInfBits) return group_scale(std::bit_cast<float>(bits), scale);
  const float inv = group_scale(amax_without_nan(base, gs, load), scale);
  scale = kNonFiniteScale;
  return inv;
}

// Eight int32 values to int16 (saturating).
inline void store_int16(int16_t* q, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                   _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// Eight values times inv, rounded half away from zero (the truncation plus one
// step away from zero where the exact remainder is at least one half),
// saturated to int16; NaN becomes 0.
inline __m256i round_away_sat(__m256 v, __m256 inv) {
  const __m256 y = _mm256_mul_ps(v, inv);
  const __m256 t = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 half = _mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(y, t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  const __m256 step = _mm256_and_ps(half, _mm256_or_ps(_mm256_and_ps(y, sign), _mm256_set1_ps(1.0f)));
  __m256 r = _mm256_and_ps(_mm256_add_ps(t, step), _mm256_cmp_ps(y, y, _CMP_ORD_Q));
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
  return _mm256_cvttps_epi32(r);
}

template <class Load>
void quantize_groups(std::size_t n, std::size_t gs, int16_t* q, float* scales, Load load) {
  for (std::size_t base = 0, g = 0; base < n; base += gs, ++g) {
    __m256i vmax = _mm256_setzero_si256();
    for (std::size_t i = base; i < base + gs; i += 8) vmax = _mm256_max_epi32(magnitude_bits(load(i)), vmax);
    const __m256 vinv = _mm256_set1_ps(group_factor(hmax_epi32(vmax), base, gs, scales[g], load));
    for (std::size_t i = base; i < base + gs; i += 8) {
      store_int16(q + i, round_away_sat(load(i), vinv));
    }
  }
}

}  // namespace

void quantize_int16(const float* x, std::size_t n, std::size_t gs, int16_t* q, float* scales) {
  quantize_groups(n, gs, q, scales, [&](std::size_t i) { return _mm256_loadu_ps(x + i); });
}

void quantize_int16(const uint16_t* x, std::size_t n, std::size_t gs, int16_t* q, float* scales) {
  quantize_groups(n, gs, q, scales, [&](std::size_t i) { return load_bf16x8(x + i); });
}

void silu_quantize_int16(float* gate, const float* up, std::size_t n, std::size_t gs, int16_t* q,
                         float* scales) {
  const std::size_t groups = n / gs;
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t base = g * gs;
    __m256i vmax = _mm256_setzero_si256();
    for (std::size_t i = base; i < base + gs; i += 8) {
      const __m256 a = _mm256_loadu_ps(gate + i);
      const __m256 b = _mm256_loadu_ps(up + i);
      const __m256 e = exp_approx_ps(_mm256_xor_ps(a, sign));
      const __m256 d = _mm256_add_ps(one, e);
      __m256 r = _mm256_rcp_ps(d);
      r = _mm256_mul_ps(r, _mm256_sub_ps(two, _mm256_mul_ps(r, d)));
      const __m256 h = _mm256_mul_ps(_mm256_mul_ps(a, r), b);
      _mm256_storeu_ps(gate + i, h);
      vmax = _mm256_max_epi32(magnitude_bits(h), vmax);
    }
    const __m256 vinv = _mm256_set1_ps(
        group_factor(hmax_epi32(vmax), base, gs, scales[g], [&](std::size_t i) { return _mm256_loadu_ps(gate + i); }));
    for (std::size_t i = base; i < base + gs; i += 8) {
      store_int16(q + i, _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(gate + i), vinv)));
    }
  }
}

}  // namespace talvek::avx2
