// Group quantization of BF16 matrices to signed 4-bit or 8-bit integers with
// one BF16 scale per group of consecutive input positions.
#pragma once

#include <cstdint>
#include <span>

#include "core/records.hpp"

namespace talvek {

// data: rows x cols BF16 values, row-major. The scale amax/qmax is rounded to
// BF16 and the rounded value quantizes the group; halves round away from zero.
// The AVX2 path (group sizes that are multiples of 8) gives the same codes
// and scales as the scalar one; use_simd = false forces the scalar code.
QuantizedInt4 quantize_int4(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t group_size,
                            bool use_simd = true);
QuantizedInt8 quantize_int8(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t group_size,
                            bool use_simd = true);

}  // namespace talvek
