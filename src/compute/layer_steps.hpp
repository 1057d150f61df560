// Steps shared by the layer forwards (one token, batched, native GGUF): the
// expert lookup, the biases and the weighted accumulation, each written once
// so that every path rounds the same way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.hpp"

namespace talvek {

template <class Layer>
const auto& expert_at(const Layer& layer, uint64_t id) {
  TALVEK_CHECK_INDEX(id, layer.size());
  return layer[id];
}

inline void add_bias(std::span<float> dst, const std::vector<float>& bias) {
  if (dst.size() > bias.size()) TALVEK_CHECK_INDEX(bias.size(), bias.size());
  for (std::size_t i = 0; i < dst.size(); ++i) dst[i] += bias[i];
}

// output = output + expert_out * weight (a multiplication, then an addition).
inline void add_weighted(std::span<float> output, std::span<const float> expert_out, float weight) {
  TALVEK_CHECK_EQ(expert_out.size(), output.size());
  for (std::size_t j = 0; j < output.size(); ++j) {
    const float prod = expert_out[j] * weight;
    output[j] = output[j] + prod;
  }
}

// output = output * routed_scaling_factor + shared (the same two roundings).
inline void add_shared(std::span<float> output, std::span<const float> shared, float routed_scaling_factor) {
  TALVEK_CHECK_EQ(shared.size(), output.size());
  for (std::size_t j = 0; j < output.size(); ++j) {
    const float scaled = output[j] * routed_scaling_factor;
    output[j] = scaled + shared[j];
  }
}

}  // namespace talvek
