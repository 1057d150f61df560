// Gate logits of the built-in router: logit[e] = sum over j of gate[e][j] *
// x[j], accumulated in f32 in increasing j from 0.0 (multiply, then add).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.hpp"

namespace talvek {

// The gate is kept hidden-major (gate_t[j * n + e]) so that the vector form
// runs eight experts per register, each lane adding in the scalar order.
void gate_logits(const uint16_t* gate_t, const uint16_t* x, std::size_t n, std::size_t h, float* logits);

using GateLogitsFn = void (*)(const uint16_t* gate_t, const uint16_t* x, std::size_t n, std::size_t h, float* logits);
const KernelTable<GateLogitsFn>& gate_logits_kernels();

namespace ref {
void gate_logits(const uint16_t* gate_t, const uint16_t* x, std::size_t n, std::size_t h, float* logits);
}
namespace avx2 {
void gate_logits(const uint16_t* gate_t, const uint16_t* x, std::size_t n, std::size_t h, float* logits);
}

}  // namespace talvek
