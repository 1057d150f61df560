// MoE dimensions of a model, taken from its config.json.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/errors.hpp"

namespace talvek {

struct ModelConfig {
  uint64_t hidden_size = 0;
  uint64_t moe_intermediate_size = 0;
  uint64_t n_routed_experts = 0;
  uint64_t num_experts_per_tok = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t first_k_dense_replace = 0;
  uint64_t n_shared_experts = 0;
  float routed_scaling_factor = 1.0f;
  float swiglu_limit = 0.0f;
  float swiglu_alpha = 0.0f;

  // Builds the record from the parsed root of config.json. The only side
  // effect is the info line when a text_config wrapper is unwrapped.
  static Result<ModelConfig> from_json(const nlohmann::json& root);

  // MoE layer count, or an error when first_k_dense_replace exceeds the layer
  // count (never a wrapped subtraction).
  Result<uint64_t> moe_layer_count() const;

  bool operator==(const ModelConfig&) const = default;
};

// 64-bit FNV-1a over the raw bytes of config.json; ties cache files to it.
uint64_t config_hash(std::span<const unsigned char> bytes);
// The same hash carried on over more bytes (FNV-1a from the state `h`).
uint64_t fnv1a_continue(uint64_t h, std::span<const unsigned char> bytes);
inline uint64_t config_hash(std::string_view text) {
  return config_hash(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace talvek
