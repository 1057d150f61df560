// Group quantization of BF16 matrices to signed 4-bit or 8-bit integers with
// one BF16 scale per group of consecutive input positions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace talvek {

// How INT4 groups are quantized (INT8 always takes the absmax rule): the
// absmax rule, or the least-squares search (kernels/quantize_weights.hpp).
// Both write the same record format; which one built a cache is part of the
// cache's identity (its file name, header and hash).
enum class Quantizer : uint8_t { Absmax = 0, Mse = 1 };
const char* quantizer_name(Quantizer q);  // "absmax", "mse"
std::optional<Quantizer> parse_quantizer(std::string_view name);
// The quantizer that shapes matrices of `bits`: INT8 is absmax whatever was
// asked for, so INT8 caches are shared by both.
inline Quantizer quantizer_for_bits(Quantizer q, unsigned bits) { return bits == 4 ? q : Quantizer::Absmax; }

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
QuantizedInt4 quantize_int4(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t group_size,
                            Quantizer quantizer = Quantizer::Absmax);
QuantizedInt8 quantize_int8(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t group_size);

}  // namespace talvek
