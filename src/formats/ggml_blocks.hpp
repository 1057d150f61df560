// GGML block layouts, decoded to f32 bit for bit as the published layouts
// define them (the scalar formulas: (q - 8)·d, (q - 16)·d, q·d, and for the
// K types (d·scale)·q − dmin·min or (d·scale)·(q − 32), d·scale first).
//
//   Q4_0  18 B / 32:  f16 d, 16 bytes: low nibbles values 0-15, high 16-31
//   Q5_0  22 B / 32:  f16 d, u32 fifth bits, 16 bytes of low nibbles as Q4_0
//   Q8_0  34 B / 32:  f16 d, 32 signed bytes
//   Q4_K 144 B / 256: f16 d, f16 dmin, 12 bytes of 6-bit scales and mins,
//                     128 bytes: each 64-value chunk takes its first 32 from
//                     the low nibbles of 32 bytes and the next 32 from the high
//   Q5_K 176 B / 256: as Q4_K, plus 32 bytes of fifth bits before the nibbles
//   Q6_K 210 B / 256: 128 bytes of low 4 bits, 64 of high 2 bits, 16 signed
//                     scales (one per 16 values), f16 d
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "formats/gguf.hpp"

namespace talvek {

// IEEE binary16 -> f32, exact (normals, subnormals, signed zeros, infinities;
// NaNs keep their payload and get the quiet bit, as the F16C instruction does).
float f16_to_f32(uint16_t h);
// The same over n values stored little-endian at src (any alignment); uses
// F16C when the processor has it.
void f16_to_f32_array(const uint8_t* src, float* dst, std::size_t n);

// n values of a tensor of type `type` from its bytes (whole blocks only; a
// partial last block stays 0.0). Errors: "<TYPE> data too short: {} < {}",
// "Dequantization not implemented for <TYPE>".
Result<std::vector<float>> dequantize_raw_data(GgmlType type, std::span<const uint8_t> bytes, uint64_t n);

Result<std::vector<float>> dequant_f32(std::span<const uint8_t> bytes, uint64_t n);
Result<std::vector<float>> dequant_f16(std::span<const uint8_t> bytes, uint64_t n);
Result<std::vector<float>> dequant_bf16(std::span<const uint8_t> bytes, uint64_t n);
Result<std::vector<float>> dequant_q4_0(std::span<const uint8_t> bytes, uint64_t n);
Result<std::vector<float>> dequant_q5_0(std::span<const uint8_t> bytes, uint64_t n);
Result<std::vector<float>> dequant_q8_0(std::span<const uint8_t> bytes, uint64_t n);
Result<std::vector<float>> dequant_q4_k(std::span<const uint8_t> bytes, uint64_t n);
Result<std::vector<float>> dequant_q5_k(std::span<const uint8_t> bytes, uint64_t n);
Result<std::vector<float>> dequant_q6_k(std::span<const uint8_t> bytes, uint64_t n);

// Whether a block decoder exists for the type (the ones above).
bool has_block_decoder(GgmlType type);
// Decodes `blocks` whole blocks of a supported type into out (blocks × block
// elements values). No checks: the callers size both sides.
void decode_blocks(GgmlType type, const uint8_t* src, uint64_t blocks, float* out);

namespace ggml {
// The 6-bit scale and min of sub-block j (0..7) of a Q4_K / Q5_K super-block
// from its 12 packed bytes.
inline void k_scale_min(const uint8_t* q, int j, uint8_t& sc, uint8_t& m) {
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    sc = static_cast<uint8_t>((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
    m = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}
}  // namespace ggml

}  // namespace talvek
