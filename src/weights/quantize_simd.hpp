// Vector forms of the group quantizers (same results as the scalar code).
#pragma once

#include <cstdint>

namespace talvek::quant_avx2 {
// gs must be a multiple of 8.
void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales);
void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales);
}  // namespace talvek::quant_avx2

namespace talvek::quant_avx512 {
// gs must be a multiple of 16.
void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales);
void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales);
}  // namespace talvek::quant_avx512
