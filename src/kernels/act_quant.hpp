// Activation quantization: a vector becomes i16 values with one f32 scale per
// group of gs consecutive positions (value i ~ q[i] * scale[i / gs]). The
// largest magnitude of a group maps to +-32767. NaN values quantize to 0 and
// never set the group's largest magnitude; an infinity makes it infinite (so
// every value of the group quantizes to 0). A group that holds NaN or an
// infinity gets the scale kNonFiniteScale (NaN) whatever its integers: every
// product it enters is NaN, so a non-finite input never comes out finite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "kernels/dispatch.hpp"

namespace talvek {

// The scale of a group that holds NaN or an infinity.
inline constexpr float kNonFiniteScale = std::numeric_limits<float>::quiet_NaN();

// BF16 input. Halves round away from zero. Preconditions (internal error):
// gs != 0, q.size() == x.size(), scales.size() == x.size() / gs,
// x.size() % gs == 0.
void quantize_activation_int16(std::span<const uint16_t> x, std::size_t gs, std::span<int16_t> q,
                               std::span<float> scales);
// f32 input, otherwise identical.
void quantize_activation_int16_f32(std::span<const float> x, std::size_t gs, std::span<int16_t> q,
                                   std::span<float> scales);

// SiLU(gate) * up quantized in one pass (halves round to even here). gate is
// overwritten with the activation for the first (n/gs)*gs positions. The
// caller guarantees n and gs are multiples of 8 and the arrays long enough;
// only gs != 0 is checked. Nothing is written when n < gs.
void silu_quantize_int16(float* gate, const float* up, std::size_t n, std::size_t gs, int16_t* q, float* scales);

// The bodies of one level: the group quantizer for f32 and BF16 input (n
// values in groups of gs, which the level takes when gs % group_multiple ==
// 0), and the fused SiLU quantizer.
struct ActQuantKernels {
  void (*quantize_f32)(const float* x, std::size_t n, std::size_t gs, int16_t* q, float* scales);
  void (*quantize_bf16)(const uint16_t* x, std::size_t n, std::size_t gs, int16_t* q, float* scales);
  std::size_t group_multiple;
};
using SiluQuantizeFn = void (*)(float* gate, const float* up, std::size_t n, std::size_t gs, int16_t* q,
                                float* scales);
const KernelTable<ActQuantKernels>& act_quant_kernels();
const KernelTable<SiluQuantizeFn>& silu_quantize_kernels();

// The exponential approximation shared by every SiLU and sigmoid of the expert
// forward: clamp to [-20, 20], 2^floor(t) from the exponent bits times a
// degree-5 polynomial of the fraction (fused multiply-adds).
float exp_approx(float x);

namespace ref {
// The group quantizers above in plain scalar code (the SIMD forms give the
// same bits).
void quantize_int16(const float* x, std::size_t n, std::size_t gs, int16_t* q, float* scales);
void quantize_int16(const uint16_t* x, std::size_t n, std::size_t gs, int16_t* q, float* scales);
// Plain scalar statement of the fused kernel's arithmetic (the test oracle):
// same exponential, same 12-bit reciprocal estimate and Newton step, same
// round-to-nearest-even conversion with saturation.
void silu_quantize_int16(float* gate, const float* up, std::size_t n, std::size_t gs, int16_t* q,
                         float* scales);
}  // namespace ref

namespace avx2 {
// n values in groups of gs (both multiples of 8).
void quantize_int16(const float* x, std::size_t n, std::size_t gs, int16_t* q, float* scales);
void quantize_int16(const uint16_t* x, std::size_t n, std::size_t gs, int16_t* q, float* scales);
void silu_quantize_int16(float* gate, const float* up, std::size_t n, std::size_t gs, int16_t* q,
                         float* scales);
}  // namespace avx2

}  // namespace talvek
