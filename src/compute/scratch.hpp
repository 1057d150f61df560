// Per-task working memory of the expert forward, allocated once and reused so
// that the decode path allocates nothing.
#pragma once

#include <cstdint>

#include "core/aligned_vec.hpp"

namespace talvek {

struct ExpertScratch {
  AVec<int16_t> input_q;       // hidden: the layer input quantized to 16 bits
  AVec<float> input_scales;    // hidden / group_size
  AVec<float> gate_up_out;     // 2 * inter: gate, then up; the activation overwrites gate
  AVec<int16_t> act_q;         // inter
  AVec<float> act_scales;      // inter / group_size
  AVec<float> output;          // hidden: the expert's unweighted output
  uint64_t group_size = 0;

  // Every array zero-filled.
  static ExpertScratch create(uint64_t hidden_size, uint64_t intermediate_size, uint64_t group_size);
};

}  // namespace talvek
