// Group quantization of BF16 matrices to signed 4-bit or 8-bit integers with
// one BF16 scale per group of consecutive input positions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/records.hpp"

namespace talvek {

// Group sizes every consumer represents exactly: a multiple of 16 (the Marlin
// k-tile; INT4 words hold 8 positions, the INT8 kernels take pairs), and small
// enough that a group's 32-bit integer sum cannot overflow on the CPU
// (|w| <= 128, |a| <= 32768: below 512 for INT8, below 8192 for INT4).
// cpu_bits 0 asks for the Marlin rule alone. Returns the error text, or
// nothing when the size is usable.
std::optional<std::string> group_size_error(uint64_t group_size, unsigned cpu_bits);

// data: rows x cols BF16 values, row-major, quantized as
// kernels/quantize_weights.hpp describes (every level gives the same codes
// and scales).
QuantizedInt4 quantize_int4(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t group_size);
QuantizedInt8 quantize_int8(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t group_size);

}  // namespace talvek
