/*
 * Computes gate logits with AVX2 in blocks of 32 experts using four accumulators, then in blocks
 * of 8, then one at a time. Every expert sums over j in increasing order with a separate multiply
 * and add, as the reference does.
 */
#include <immintrin.h>

#include "kernels/gate_logits.hpp"

namespace talvek::avx2 {

namespace {
// bf16 is the upper half of an f32, so eight values are widened to 32 bits and shifted left by 16.
inline __m256 bf16x8(const uint16_t* p) {
  return _mm256_castsi256_ps(
      _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 16));
}
inline float bf16f(uint16_t v) {
  const uint32_t b = static_cast<uint32_t>(v) << 16;
  float f;
  __builtin_memcpy(&f, &b, 4);
  return f;
}
}  // namespace

void gate_logits(const uint16_t* gate_t, const uint16_t* x, std::size_t n, std::size_t h, float* logits) {
  std::size_t e0 = 0;
  // n = 45 gives one block of 32, one of 8 and 5 scalar experts. Each block broadcasts x[j] once
  // for all four registers.
  for (; e0 + 32 <= n; e0 += 32) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (std::size_t j = 0; j < h; ++j) {
      const __m256 xj = _mm256_set1_ps(bf16f(x[j]));
      const uint16_t* row = gate_t + j * n + e0;
      // A multiply followed by an add rather than a fused multiply-add, so each lane rounds as the
      // scalar loop does.
      for (int u = 0; u < 4; ++u) acc[u] = _mm256_add_ps(acc[u], _mm256_mul_ps(bf16x8(row + 8 * u), xj));
    }
    for (int u = 0; u < 4; ++u) _mm256_storeu_ps(logits + e0 + 8 * u, acc[u]);
  }
  for (; e0 + 8 <= n; e0 += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t j = 0; j < h; ++j)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(bf16x8(gate_t + j * n + e0), _mm256_set1_ps(bf16f(x[j]))));
    _mm256_storeu_ps(logits + e0, acc);
  }
  // The remaining experts, fewer than eight, use the same scalar steps as the reference.
  for (; e0 < n; ++e0) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < h; ++j) {
      const float prod = bf16f(gate_t[j * n + e0]) * bf16f(x[j]);
      acc = acc + prod;
    }
    logits[e0] = acc;
  }
}

}  // namespace talvek::avx2
