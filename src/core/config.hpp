// MoE dimensions of a model, taken from its config.json.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/errors.hpp"

namespace talvek {

// The most expert slots a token may have on any path (ids the GPU handles,
// -1, included), and so the largest top-k a model may ask for.
inline constexpr uint64_t kMaxTopk = 32;

// Bounds of the config.json values that size memory. A file beyond them (or
// whose products cannot be represented) is refused before anything is
// allocated: no real model comes near them.
struct ConfigLimits {
  static constexpr uint64_t kMaxHiddenSize = uint64_t{1} << 18;
  static constexpr uint64_t kMaxIntermediateSize = uint64_t{1} << 18;
  static constexpr uint64_t kMaxExperts = uint64_t{1} << 16;
  static constexpr uint64_t kMaxLayers = uint64_t{1} << 16;
  static constexpr uint64_t kMaxSharedExperts = 64;
  static constexpr uint64_t kMaxSharedWidth = uint64_t{1} << 20;  // n_shared_experts x intermediate
};

struct ModelConfig {
  uint64_t hidden_size = 0;
  uint64_t moe_intermediate_size = 0;
  uint64_t n_routed_experts = 0;
  uint64_t num_experts_per_tok = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t first_k_dense_replace = 0;
  uint64_t n_shared_experts = 0;
  float routed_scaling_factor = 1.0f;
  // The experts' activation: SwiGLU, clamped (GPT-OSS's form, with its
  // sigmoid's alpha) when swiglu_limit > 0.
  float swiglu_limit = 0.0f;
  float swiglu_alpha = 0.0f;
  // config.json's model_type (of the unwrapped configuration, else the root);
  // empty when the file names none.
  std::string model_type;

  // Builds the record from the parsed root of config.json. The only side
  // effect is the info line when a text_config wrapper is unwrapped. Every
  // value that sizes memory is checked against ConfigLimits and against the
  // others (top-k <= experts); the error names the key and the value found:
  // "Missing {key}", "{key} is not an integer: {value}", "{key} out of
  // range: {value} (must be {lo} to {hi})". An activation the experts cannot
  // compute, or one the file does not decide, is refused (activation_from).
  static Result<ModelConfig> from_json(const nlohmann::json& root);

  // MoE layer count, or an error when first_k_dense_replace exceeds the layer
  // count (never a wrapped subtraction).
  Result<uint64_t> moe_layer_count() const;

  // Whether the model's experts have biases that the forward must add: a
  // model type whose experts always carry them (GPT-OSS).
  bool needs_expert_biases() const { return model_type == kGptOss; }

  static constexpr std::string_view kGptOss = "gpt_oss";
  // GPT-OSS's clamped SwiGLU as its reference implementation fixes it;
  // config.json files written by transformers carry neither value.
  static constexpr float kGptOssSwigluLimit = 7.0f;
  static constexpr float kSwigluAlpha = 1.702f;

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
