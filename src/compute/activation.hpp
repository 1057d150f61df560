// The SwiGLU step of the expert forward, shared by the one-token and the
// batched layer forwards so that both give the same bits.
#pragma once

#include <cstdint>
#include <span>

namespace talvek {

// h = SwiGLU(gate, up), written over `gate` (N values; up has N too), then
// quantized to 16 bits with group size gs into act_q (N) and act_scales
// (N / gs): clamped SwiGLU with alpha when swiglu_limit > 0, otherwise SiLU(gate)
// x up (the fused pass when N and gs are multiples of 8).
void swiglu_quantize(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
                     float swiglu_alpha, std::span<int16_t> act_q, std::span<float> act_scales);

namespace ref {
// The same step on the kernels' scalar references (the tests' oracle).
void swiglu_quantize(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
                     float swiglu_alpha, std::span<int16_t> act_q, std::span<float> act_scales);
}  // namespace ref

}  // namespace talvek
