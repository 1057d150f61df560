// Group quantization of BF16 weight rows to signed 4-bit or 8-bit integers
// with one BF16 scale per group of consecutive positions. The absmax rule
// (the default, both widths): the scale amax/qmax is rounded to BF16 and the
// rounded value quantizes the group; halves round away from zero; NaN gives
// 0. The least-squares rule (INT4, opt-in): a search over a few candidate
// scales from amax/7 to amax/9.5 that uses the whole code range -8 .. 7, each
// candidate's scale refit by least squares, the one of least squared error
// kept (kernels/quantize_weights_simd.hpp states it exactly); it lowers the
// squared error by about 30 % on Gaussian weights and writes the same
// records. INT4 codes are stored as q + 8, eight per word, position i in
// bits 4i .. 4i + 3 (a word may span two groups when gs is not a multiple of
// 8); INT8 codes as signed bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.hpp"

namespace talvek {

// rows x cols values at data (row-major), groups of gs positions:
// packed[r * (cols / 8) + w] / packed[r * cols + i] and scales[r * (cols / gs)
// + g]. cols is a multiple of gs (and of 8 for INT4).
void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales);
void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales);
// The least-squares rule; same arrays as quantize_int4_rows.
void quantize_int4_rows_mse(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                            uint16_t* scales);

// A level's bodies, for group sizes that are multiples of group_multiple.
struct QuantizeWeightsKernels {
  void (*int4_rows)(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                    uint16_t* scales);
  void (*int8_rows)(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                    uint16_t* scales);
  void (*int4_rows_mse)(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales);
  uint64_t group_multiple;
};
const KernelTable<QuantizeWeightsKernels>& quantize_weights_kernels();

namespace ref {
void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales);
void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales);
void quantize_int4_rows_mse(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                            uint16_t* scales);
}  // namespace ref
namespace avx2 {
// gs a multiple of 8.
void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales);
void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales);
void quantize_int4_rows_mse(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                            uint16_t* scales);
}  // namespace avx2
namespace avx512 {
// gs a multiple of 16.
void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales);
void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales);
void quantize_int4_rows_mse(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                            uint16_t* scales);
}  // namespace avx512

}  // namespace talvek
