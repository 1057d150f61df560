/*
 * Turns a parsed config.json into a ModelConfig, checking every size against ConfigLimits and
 * returning an error that names the key and value instead of throwing. Lookups read the
 * text_config object when there is one, accept several alternative key names per field with the
 * first present deciding, and derive the activation's clamp from the file and the model type. A
 * final 128-bit product check keeps every byte count derived from the config within 64 bits. It
 * also provides a 64-bit FNV-1a hash over raw bytes.
 */
#include "core/config.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace talvek {

namespace {

using u128 = unsigned __int128;
using L = ConfigLimits;

// A member counts as present whatever its value, null included.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  // Lookups on a non-object, such as a text_config that is not an object, find nothing.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value as the file writes it, cut short when long.
std::string shown(const nlohmann::json& v) {
  std::string s = v.dump();
  // 45 characters plus the ellipsis keep a shown value at 48 characters.
  if (s.size() > 48) s = s.substr(0, 45) + "...";
  return s;
}

// A count in [lo, hi]; the error names the key and the value found.
Result<uint64_t> bounded(const char* key, const nlohmann::json& v, uint64_t lo, uint64_t hi) {
  if (!v.is_number_integer()) return failf("{} is not an integer: {}", key, shown(v));
  // A negative integer is stored as signed, so it skips this test and is reported out of range; a
  // float such as 4.0 already failed as not an integer.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u >= lo && u <= hi) return u;
  }
  return failf("{} out of range: {} (must be {} to {})", key, shown(v), lo, hi);
}

struct Found {
  const char* key = nullptr;
  uint64_t value = 0;
};

// The first present key decides; an unusable value there is an error even if
// a later key would have been usable. `missing` when none is present.
Result<Found> first_u64(const nlohmann::json& obj, std::initializer_list<const char*> keys, const char* missing,
                        uint64_t lo, uint64_t hi) {
  for (const char* k : keys) {
    if (const auto* v = member(obj, k)) {
      auto r = bounded(k, *v, lo, hi);
      if (!r) return std::unexpected(r.error());
      // The key is kept so later errors can name the spelling the file used.
      return Found{k, *r};
    }
  }
  return fail(missing);
}

float number_or(const nlohmann::json& obj, const char* key, float dflt) {
  const auto* v = member(obj, key);
  // A value that is missing, null or not a number falls back silently to dflt.
  if (v == nullptr || !v->is_number()) return dflt;
  return static_cast<float>(v->get<double>());
}

struct Activation {
  float limit = 0.0f, alpha = 0.0f;
};

// The experts compute SwiGLU: SiLU(gate) x up, or GPT-OSS's clamped form. The
// file decides which; what it leaves open is taken from the model type where
// the type fixes it, and anything else is refused rather than guessed.
Result<Activation> activation_from(const nlohmann::json& c, const std::string& model_type) {
  // Absent or null hidden_act is accepted as SwiGLU.
  if (const auto* act = member(c, "hidden_act"); act != nullptr && !act->is_null()) {
    if (!act->is_string() || (act->get<std::string>() != "silu" && act->get<std::string>() != "swish"))
      return failf("hidden_act {} is not supported: the experts compute SwiGLU (silu)", shown(*act));
  }
  std::optional<float> limit;
  if (const auto* v = member(c, "swiglu_limit"); v != nullptr && !v->is_null()) {
    if (!v->is_number()) return failf("swiglu_limit is not a number: {}", shown(*v));
    limit = static_cast<float>(v->get<double>());
  }
  if (model_type == ModelConfig::kGptOss) {
    const float l = limit.value_or(ModelConfig::kGptOssSwigluLimit);
    // The negated test also rejects NaN.
    if (!(l > 0.0f))
      return failf("swiglu_limit out of range: {} (model_type gpt_oss clamps its SwiGLU: must be positive)", l);
    return Activation{l, ModelConfig::kSwigluAlpha};
  }
  // Other models clamp only when the file gives a positive limit; alpha stays 0 otherwise.
  const float l = limit.value_or(0.0f);
  return Activation{l, l > 0.0f ? ModelConfig::kSwigluAlpha : 0.0f};
}

std::string model_type_of(const nlohmann::json& cfg, const nlohmann::json& root) {
  // The inner config wins over the root when both name a type.
  for (const nlohmann::json* obj : {&cfg, &root})
    if (const auto* v = member(*obj, "model_type"); v != nullptr && v->is_string()) return v->get<std::string>();
  return {};
}

}  // namespace

Result<ModelConfig> ModelConfig::from_json(const nlohmann::json& root) {
  const nlohmann::json* cfg = &root;
  // Any text_config member, whatever its value, replaces root for every lookup below except the
  // model_type fallback.
  if (const auto* inner = member(root, "text_config")) {
    log::info(log::kWeights, "Found text_config wrapper (VL model), using inner config");
    cfg = inner;
  }
  const nlohmann::json& c = *cfg;
  ModelConfig m;

  auto hidden = first_u64(c, {"hidden_size"}, "Missing hidden_size", 1, L::kMaxHiddenSize);
  if (!hidden) return std::unexpected(hidden.error());
  m.hidden_size = hidden->value;

  auto inter = first_u64(c, {"moe_intermediate_size", "intermediate_size"},
                         "Missing moe_intermediate_size or intermediate_size", 1, L::kMaxIntermediateSize);
  if (!inter) return std::unexpected(inter.error());
  m.moe_intermediate_size = inter->value;

  auto experts = first_u64(c, {"n_routed_experts", "num_experts", "num_local_experts"},
                           "Missing n_routed_experts, num_experts, or num_local_experts", 1, L::kMaxExperts);
  if (!experts) return std::unexpected(experts.error());
  m.n_routed_experts = experts->value;

  auto topk = first_u64(c, {"num_experts_per_tok", "experts_per_token"},
                        "Missing num_experts_per_tok or experts_per_token", 1, kMaxTopk);
  if (!topk) return std::unexpected(topk.error());
  // Checked after the range check so the message can name both keys as found.
  if (topk->value > m.n_routed_experts)
    return failf("{} = {} exceeds {} = {}: a token cannot select more experts than a layer has", topk->key,
                 topk->value, experts->key, m.n_routed_experts);
  m.num_experts_per_tok = topk->value;

  auto layers = first_u64(c, {"num_hidden_layers"}, "Missing num_hidden_layers", 1, L::kMaxLayers);
  if (!layers) return std::unexpected(layers.error());
  m.num_hidden_layers = layers->value;

  // first_k_dense_replace takes precedence; decoder_sparse_step is read only when it is absent.
  if (const auto* fk = member(c, "first_k_dense_replace")) {
    auto r = bounded("first_k_dense_replace", *fk, 0, L::kMaxLayers);
    if (!r) return std::unexpected(r.error());
    m.first_k_dense_replace = *r;
    // Rejects a dense prefix longer than the layer count.
    if (auto c = m.moe_layer_count(); !c) return std::unexpected(c.error());
  } else if (const auto* step = member(c, "decoder_sparse_step")) {
    auto r = bounded("decoder_sparse_step", *step, 0, L::kMaxLayers);
    if (!r) return std::unexpected(r.error());
    const uint64_t s = *r;
    // A step of 0 or 1 makes every layer MoE.
    if (s >= 2) return failf("decoder_sparse_step={} (interleaved MoE) not yet supported", s);
    m.first_k_dense_replace = 0;
  }

  // Optional: absent or null means none; anything else must be a count, and
  // one that would size the shared expert beyond reason is refused.
  if (const auto* sh = member(c, "n_shared_experts"); sh != nullptr && !sh->is_null()) {
    auto r = bounded("n_shared_experts", *sh, 0, L::kMaxSharedExperts);
    if (!r) return std::unexpected(r.error());
    m.n_shared_experts = *r;
    // For example 2 shared experts of width 1408 make a combined shared width of 2816 to check.
    if (m.n_shared_experts * m.moe_intermediate_size > L::kMaxSharedWidth)
      return failf("n_shared_experts {} × {} {} = {} out of range (must be at most {})", m.n_shared_experts,
                   inter->key, m.moe_intermediate_size, m.n_shared_experts * m.moe_intermediate_size,
                   L::kMaxSharedWidth);
  }
  m.routed_scaling_factor = number_or(c, "routed_scaling_factor", 1.0f);
  m.model_type = model_type_of(c, root);
  auto act = activation_from(c, m.model_type);
  if (!act) return std::unexpected(act.error());
  m.swiglu_limit = act->limit;
  m.swiglu_alpha = act->alpha;
  // Logged only when the file has no swiglu_limit member at all.
  if (m.model_type == kGptOss && !member(c, "swiglu_limit"))
    log::debug(log::kWeights, "model_type gpt_oss: clamped SwiGLU with limit {} and alpha {}", m.swiglu_limit,
               m.swiglu_alpha);

  // The model's BF16 expert bytes (the largest product any size is derived
  // from) must be representable.
  const u128 per_layer = u128(m.n_routed_experts) * 3 * m.hidden_size * m.moe_intermediate_size * 2 +
                         u128(3) * m.hidden_size * m.n_shared_experts * m.moe_intermediate_size * 2;
  if (per_layer * m.num_hidden_layers > u128(UINT64_MAX))
    return failf("{} layers × {} experts × 3 matrices of {} × {} values: the model's size cannot be represented",
                 m.num_hidden_layers, m.n_routed_experts, m.hidden_size, m.moe_intermediate_size);
  return m;
}

Result<uint64_t> ModelConfig::moe_layer_count() const {
  // Equal counts are allowed and give zero MoE layers.
  if (first_k_dense_replace > num_hidden_layers)
    return failf("first_k_dense_replace={} exceeds num_hidden_layers={}", first_k_dense_replace,
                 num_hidden_layers);
  return num_hidden_layers - first_k_dense_replace;
}

uint64_t fnv1a_continue(uint64_t h, std::span<const unsigned char> bytes) {
  // Taking h lets a hash run on over several byte ranges in sequence.
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Starts from the standard 64-bit FNV offset basis.
uint64_t config_hash(std::span<const unsigned char> bytes) { return fnv1a_continue(0xcbf29ce484222325ULL, bytes); }

}  // namespace talvek
