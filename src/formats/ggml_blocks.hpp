// Whole GGML tensors decoded to f32 with the length rule of a file reader:
// the bytes must hold every whole block of n values, and a partial last block
// stays 0.0. The per-type facts and decoders are in kernels/ggml_types.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "kernels/ggml_types.hpp"

namespace talvek {

// n values of a tensor of type `type` from its bytes. Errors: "<TYPE> data too
// short: {} < {}", "Dequantization not implemented for <TYPE>".
Result<std::vector<float>> dequantize_raw_data(GgmlType type, std::span<const uint8_t> bytes, uint64_t n);

// The names of the types with a decoder, in id order ("F32, F16, ..."): the
// types experts may have.
std::string decodable_ggml_type_names();

}  // namespace talvek
