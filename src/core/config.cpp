#include "core/config.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace talvek {

namespace {

// A member counts as present whatever its value, null included.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Non-negative integers only: 2048.0, -1, "2048" and null do not qualify.
bool as_u64(const nlohmann::json* v, uint64_t& out) {
  if (v == nullptr || !v->is_number_unsigned()) return false;
  out = v->get<uint64_t>();
  return true;
}

// The first present key decides; an unusable value there is an error even if
// a later key would have been usable.
Result<uint64_t> first_u64(const nlohmann::json& obj, std::initializer_list<const char*> keys,
                           const char* error) {
  for (const char* k : keys) {
    if (const auto* v = member(obj, k)) {
      uint64_t out;
      if (as_u64(v, out)) return out;
      return fail(error);
    }
  }
  return fail(error);
}

float number_or(const nlohmann::json& obj, const char* key, float dflt) {
  const auto* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return dflt;
  return static_cast<float>(v->get<double>());
}

}  // namespace

Result<ModelConfig> ModelConfig::from_json(const nlohmann::json& root) {
  const nlohmann::json* cfg = &root;
  if (const auto* inner = member(root, "text_config")) {
    log::info(log::kWeights, "Found text_config wrapper (VL model), using inner config");
    cfg = inner;
  }
  const nlohmann::json& c = *cfg;
  ModelConfig m;

  auto hidden = first_u64(c, {"hidden_size"}, "Missing hidden_size");
  if (!hidden) return std::unexpected(hidden.error());
  m.hidden_size = *hidden;

  auto inter = first_u64(c, {"moe_intermediate_size", "intermediate_size"},
                         "Missing moe_intermediate_size or intermediate_size");
  if (!inter) return std::unexpected(inter.error());
  m.moe_intermediate_size = *inter;

  auto experts = first_u64(c, {"n_routed_experts", "num_experts", "num_local_experts"},
                           "Missing n_routed_experts, num_experts, or num_local_experts");
  if (!experts) return std::unexpected(experts.error());
  m.n_routed_experts = *experts;

  auto topk = first_u64(c, {"num_experts_per_tok", "experts_per_token"},
                        "Missing num_experts_per_tok or experts_per_token");
  if (!topk) return std::unexpected(topk.error());
  m.num_experts_per_tok = *topk;

  auto layers = first_u64(c, {"num_hidden_layers"}, "Missing num_hidden_layers");
  if (!layers) return std::unexpected(layers.error());
  m.num_hidden_layers = *layers;

  if (const auto* fk = member(c, "first_k_dense_replace")) {
    if (!as_u64(fk, m.first_k_dense_replace)) return fail("first_k_dense_replace not a number");
  } else if (const auto* step = member(c, "decoder_sparse_step")) {
    uint64_t s;
    if (!as_u64(step, s)) return fail("decoder_sparse_step not a number");
    if (s >= 2) return failf("decoder_sparse_step={} (interleaved MoE) not yet supported", s);
    m.first_k_dense_replace = 0;
  }

  uint64_t shared = 0;
  m.n_shared_experts = as_u64(member(c, "n_shared_experts"), shared) ? shared : 0;
  m.routed_scaling_factor = number_or(c, "routed_scaling_factor", 1.0f);
  m.swiglu_limit = number_or(c, "swiglu_limit", 0.0f);
  m.swiglu_alpha = m.swiglu_limit > 0.0f ? 1.702f : 0.0f;
  return m;
}

Result<uint64_t> ModelConfig::moe_layer_count() const {
  if (first_k_dense_replace > num_hidden_layers)
    return failf("first_k_dense_replace={} exceeds num_hidden_layers={}", first_k_dense_replace,
                 num_hidden_layers);
  return num_hidden_layers - first_k_dense_replace;
}

uint64_t fnv1a_continue(uint64_t h, std::span<const unsigned char> bytes) {
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t config_hash(std::span<const unsigned char> bytes) { return fnv1a_continue(0xcbf29ce484222325ULL, bytes); }

}  // namespace talvek
