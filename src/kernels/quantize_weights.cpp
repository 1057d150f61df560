/*
 * Scalar reference bodies for INT4 and INT8 group quantization, and the entry points that dispatch
 * to them or to the AVX2 and AVX-512 forms. Each body quantizes one row at a time and one group at
 * a time. It takes the group's BF16 scale, either from the absmax rule or from the least-squares
 * search, and then writes each position's code. The public functions ask the kernel table for a
 * level whose group_multiple divides gs.
 */
#include "kernels/quantize_weights.hpp"

#include <cmath>
#include <vector>

#include "core/bf16.hpp"
#include "kernels/quantize_weights_simd.hpp"

namespace talvek {

namespace {
using quant_simd::from_bf16;
using quant_simd::group_scale;
using quant_simd::quantize_value;
}  // namespace

namespace ref {

// Position by position: a word of 8 positions may span two groups when the
// group size is not a multiple of 8, and each nibble takes its own group's
// scale.
void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales) {
  const uint64_t groups = cols / gs;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t* row = data + r * cols;
    uint32_t* out = packed + r * (cols / 8);
    // Codes are OR-ed into their words, so each word must start at zero. A word can take nibbles
    // from two groups: with gs = 12, word 1 holds positions 8..11 of group 0 and 12..15 of group
    // 1.
    for (uint64_t w = 0; w < cols / 8; ++w) out[w] = 0;
    for (uint64_t g = 0; g < groups; ++g) {
      float inv;
      // group_scale returns the BF16 scale and sets inv, which quantizes every position of this
      // group.
      scales[r * groups + g] = group_scale(row + g * gs, gs, 7.0f, inv);
      for (uint64_t k = g * gs; k < (g + 1) * gs; ++k) {
        const int32_t v = quantize_value(bf16_to_f32(row[k]), inv, -8.0f, 7.0f);
        // The code v lies in -8..7, so v + 8 fits four bits. For example, k = 13 lands in word 1
        // at bits 20..23.
        out[k / 8] |= static_cast<uint32_t>(v + 8) << (4 * (k % 8));
      }
    }
  }
}

void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales) {
  const uint64_t groups = cols / gs;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t* row = data + r * cols;
    int8_t* out = packed + r * cols;
    for (uint64_t g = 0; g < groups; ++g) {
      float inv;
      // INT8 codes use the range -128..127 and are stored as signed bytes with no offset.
      scales[r * groups + g] = group_scale(row + g * gs, gs, 127.0f, inv);
      for (uint64_t i = g * gs; i < (g + 1) * gs; ++i)
        out[i] = static_cast<int8_t>(quantize_value(bf16_to_f32(row[i]), inv, -128.0f, 127.0f));
    }
  }
}

// The least-squares search, position by position like the absmax rule (any
// group size; a word may span two groups).
void quantize_int4_rows_mse(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                            uint16_t* scales) {
  const uint64_t groups = cols / gs;
  // One scratch buffer of gs floats is reused for every group.
  std::vector<float> x(gs);
  for (uint64_t r = 0; r < rows; ++r) {
    uint32_t* out = packed + r * (cols / 8);
    for (uint64_t w = 0; w < cols / 8; ++w) out[w] = 0;
    for (uint64_t g = 0; g < groups; ++g)
      scales[r * groups + g] = quant_simd::mse_group(data + r * cols + g * gs, gs, x.data(), [&](uint64_t i, int32_t q) {
        const uint64_t k = g * gs + i;
        out[k / 8] |= static_cast<uint32_t>(q + 8) << (4 * (k % 8));
      });
  }
}

}  // namespace ref

namespace {
// The group multiples are 1, 8 and 16. The scalar entry takes any gs, because every gs is a
// multiple of 1.
const KernelTable<QuantizeWeightsKernels> kQuantizeWeights(
    "quantize_weights", {
                            {Isa::Scalar,
                             {&ref::quantize_int4_rows, &ref::quantize_int8_rows, &ref::quantize_int4_rows_mse, 1}},
                            {Isa::Avx2,
                             {&avx2::quantize_int4_rows, &avx2::quantize_int8_rows, &avx2::quantize_int4_rows_mse, 8}},
                            {Isa::Avx512, {&avx512::quantize_int4_rows, &avx512::quantize_int8_rows,
                                           &avx512::quantize_int4_rows_mse, 16}},
                        });

const QuantizeWeightsKernels& for_groups(uint64_t gs) {
  // For example, gs = 24 is a multiple of 8 but not of 16, so the AVX-512 entry is excluded for
  // it.
  return kQuantizeWeights.get([&](const QuantizeWeightsKernels& k) { return gs % k.group_multiple == 0; });
}
}  // namespace

const KernelTable<QuantizeWeightsKernels>& quantize_weights_kernels() { return kQuantizeWeights; }

void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales) {
  for_groups(gs).int4_rows(data, rows, cols, gs, packed, scales);
}

void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales) {
  for_groups(gs).int8_rows(data, rows, cols, gs, packed, scales);
}

void quantize_int4_rows_mse(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                            uint16_t* scales) {
  for_groups(gs).int4_rows_mse(data, rows, cols, gs, packed, scales);
}

}  // namespace talvek
