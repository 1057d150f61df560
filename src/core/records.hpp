// Quantized expert records and the weight store.
//
// For one matrix N is the number of output features (rows) and K the number
// of input features (cols); a group is gs consecutive input positions of one
// output row, with one BF16 scale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/aligned_vec.hpp"
#include "core/config.hpp"

namespace talvek {

// Row-major; word r*(K/8)+w holds positions 8w..8w+7 of row r, position 8w+i
// in bits 4i..4i+3, stored as q + 8 for q in -8..7.
struct QuantizedInt4 {
  AVec<uint32_t> packed;
  AVec<uint16_t> scales;  // r*(K/gs)+g
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t group_size = 0;
};

// Row-major signed bytes, r*K+k.
struct QuantizedInt8 {
  AVec<int8_t> packed;
  AVec<uint16_t> scales;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t group_size = 0;
};

using QuantWeight = std::variant<QuantizedInt4, QuantizedInt8>;

inline bool is_int4(const QuantWeight& w) { return std::holds_alternative<QuantizedInt4>(w); }
inline bool is_int8(const QuantWeight& w) { return std::holds_alternative<QuantizedInt8>(w); }

struct ExpertWeights {
  QuantWeight gate;  // inter x hidden
  QuantWeight up;    // inter x hidden
  QuantWeight down;  // hidden x inter
};

// One expert with gate and up fused into w13 (2*inter output columns: gate
// rows first) and down as w2. Holds either the CPU (transposed) layout or the
// Marlin layout; which one is known from the store list it sits in (the
// conversions are weights/cpu_layout.hpp and weights/marlin.hpp).
struct UnifiedExpertWeights {
  AVec<uint32_t> w13_packed;
  AVec<uint16_t> w13_scales;
  AVec<uint32_t> w2_packed;
  AVec<uint16_t> w2_scales;
  std::optional<std::vector<float>> gate_bias;
  std::optional<std::vector<float>> up_bias;
  std::optional<std::vector<float>> down_bias;
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t group_size = 0;
  uint8_t num_bits = 4;
  uint8_t w2_bits = 4;

};

// Element counts of the CPU layout (the cache files size their records with
// these); all divisions round down.
namespace counts {
inline uint64_t int4_w13_packed(uint64_t hidden, uint64_t inter) { return 2 * inter * (hidden / 8); }
inline uint64_t int8_w13_packed(uint64_t hidden, uint64_t inter) { return (hidden * 2 * inter + 3) / 4; }
inline uint64_t int4_w2_packed(uint64_t hidden, uint64_t inter) { return hidden * (inter / 8); }
inline uint64_t int8_w2_packed(uint64_t hidden, uint64_t inter) { return (hidden * inter + 3) / 4; }
inline uint64_t w13_scales(uint64_t hidden, uint64_t inter, uint64_t gs) { return (hidden / gs) * 2 * inter; }
inline uint64_t w2_scales(uint64_t hidden, uint64_t inter, uint64_t gs) { return hidden * (inter / gs); }
inline uint64_t w13_packed(uint64_t hidden, uint64_t inter, unsigned bits) {
  return bits == 4 ? int4_w13_packed(hidden, inter) : int8_w13_packed(hidden, inter);
}
inline uint64_t w2_packed(uint64_t hidden, uint64_t inter, unsigned bits) {
  return bits == 4 ? int4_w2_packed(hidden, inter) : int8_w2_packed(hidden, inter);
}
}  // namespace counts

// One layer's experts as records (the Marlin experts; cache builds before
// packing).
using RecordLayer = std::vector<UnifiedExpertWeights>;

// Experts read from a cache file for a range of layers.
struct LoadedExperts {
  std::vector<RecordLayer> layers;           // per loaded layer, E experts
  std::vector<UnifiedExpertWeights> shared;  // one per loaded layer, or empty
};

}  // namespace talvek
