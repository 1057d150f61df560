// IEEE binary16 to f32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.hpp"

namespace talvek {

// Exact (normals, subnormals, signed zeros, infinities; NaNs keep their
// payload and get the quiet bit, as the F16C instruction does).
float f16_to_f32(uint16_t h);
// The same over n values stored little-endian at src (any alignment).
void f16_to_f32_array(const uint8_t* src, float* dst, std::size_t n);

using F16ArrayFn = void (*)(const uint8_t* src, float* dst, std::size_t n);
const KernelTable<F16ArrayFn>& f16_kernels();

namespace ref {
void f16_to_f32_array(const uint8_t* src, float* dst, std::size_t n);
}
namespace avx2 {
// With the F16C instruction (same results).
void f16_to_f32_array(const uint8_t* src, float* dst, std::size_t n);
}

}  // namespace talvek
