/*
 * Computes router gate logits: one f32 dot product per expert between a hidden-major BF16 gate and
 * a BF16 activation. The AVX2 kernel runs when the CPU reports it; otherwise a scalar loop is
 * used.
 */
#include "engine/router_kernels.hpp"

#include "core/bf16.hpp"
#include "core/cpu_features.hpp"

namespace talvek {

namespace ref {
void gate_logits(const uint16_t* gate_t, const uint16_t* x, std::size_t n, std::size_t h, float* logits) {
  for (std::size_t e = 0; e < n; ++e) {
    float acc = 0.0f;
    // Products are accumulated in f32 in hidden order.
    for (std::size_t j = 0; j < h; ++j) {
      const float prod = bf16_to_f32(gate_t[j * n + e]) * bf16_to_f32(x[j]);
      acc = acc + prod;
    }
    logits[e] = acc;
  }
}
}  // namespace ref

void gate_logits(const uint16_t* gate_t, const uint16_t* x, std::size_t n, std::size_t h, float* logits) {
  if (active_simd_level() >= SimdLevel::Avx2) return avx2::gate_logits(gate_t, x, n, h, logits);
  ref::gate_logits(gate_t, x, n, h, logits);
}

}  // namespace talvek
