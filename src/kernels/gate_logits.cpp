/*
 * Holds the scalar reference for the router's gate logits and the table that chooses between it
 * and the AVX2 body.
 */
#include "kernels/gate_logits.hpp"

#include "core/bf16.hpp"

namespace talvek {

namespace ref {
void gate_logits(const uint16_t* gate_t, const uint16_t* x, std::size_t n, std::size_t h, float* logits) {
  for (std::size_t e = 0; e < n; ++e) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < h; ++j) {
      // The gate is hidden-major, so each step over j moves n elements through gate_t for the same
      // expert e.
      const float prod = bf16_to_f32(gate_t[j * n + e]) * bf16_to_f32(x[j]);
      // The product is its own f32 value and is then added in increasing j, the order each AVX2
      // lane repeats.
      acc = acc + prod;
    }
    logits[e] = acc;
  }
}
}  // namespace ref

namespace {
const KernelTable<GateLogitsFn> kGateLogits("gate_logits", {
                                                              {Isa::Scalar, &ref::gate_logits},
                                                              {Isa::Avx2, &avx2::gate_logits},
                                                          });
}  // namespace

const KernelTable<GateLogitsFn>& gate_logits_kernels() { return kGateLogits; }

void gate_logits(const uint16_t* gate_t, const uint16_t* x, std::size_t n, std::size_t h, float* logits) {
  kGateLogits.get()(gate_t, x, n, h, logits);
}

}  // namespace talvek
