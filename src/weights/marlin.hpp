// Repacking of quantized matrices into the Marlin GPU tile layout.
//
// The matrix (N output columns, K input positions) is cut into 16 x 16 tiles;
// each tile row of 16 positions is stored as 16N codes permuted in blocks of
// 1024 by a fixed table, then packed into 32-bit words (8 nibbles for INT4,
// 4 bytes for INT8). Scales are transposed to group-major order and permuted
// in chunks. The codes are unsigned: q + 8 for INT4, q + 128 for INT8.
#pragma once

#include <array>
#include <cstdint>

#include "core/records.hpp"

namespace talvek {

struct MarlinMatrix {
  AVec<uint32_t> packed;  // (K/16) x 2N words (INT4) or (K/16) x 4N (INT8)
  AVec<uint16_t> scales;  // (K/gs) x N
  uint64_t k = 0;
  uint64_t n = 0;
  uint64_t group_size = 0;
};

MarlinMatrix marlin_repack(const QuantizedInt4& m);
MarlinMatrix marlin_repack_int8(const QuantizedInt8& m);
// An expert in the Marlin layout: bits 4 needs three INT4 matrices, any other
// value three INT8.
UnifiedExpertWeights marlin_layout(const ExpertWeights& expert, unsigned bits);

// Output width of the down projection in the Marlin layout: padded by 64 zero
// rows when hidden == inter and hidden is not a multiple of 256.
inline uint64_t marlin_w2_padded_n(uint64_t hidden, uint64_t inter) {
  return (hidden == inter && hidden % 256 != 0) ? hidden + 64 : hidden;
}

// Restarts the process-wide call counters that thin out the timing log.
void reset_repack_log_counters();

namespace marlin_tables {
// The permutation tables as defined (exposed for the tests' inverse).
const std::array<uint32_t, 1024>& tile_perm_int4();
const std::array<uint32_t, 1024>& tile_perm_int8();
const std::array<uint32_t, 64>& scale_perm();
const std::array<uint32_t, 32>& scale_perm_single();
}  // namespace marlin_tables

}  // namespace talvek
