/*
 * Builds a model's MoE configuration from GGUF metadata. general.architecture selects a row of
 * kArchs, Meta reads the `{arch}.`-prefixed keys with type checks, and model_config_from_gguf
 * assembles them into a config.json-shaped object that ModelConfig::from_json validates. Required
 * values fail with both the file and the key named, while optional ones fall back to defaults. The
 * ordered JSON text is kept as source and hashed, so the same metadata always gives the same hash.
 */
#include "formats/gguf_config.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace talvek {

namespace {

// How an architecture's metadata maps onto ModelConfig.
struct ArchRow {
  std::string_view arch;        // general.architecture
  std::string_view model_type;  // the transformers model_type it corresponds to
  // Whether {arch}.expert_shared_count counts shared experts the engine runs.
  // Qwen2-MoE's shared expert is gated by a sigmoid of its own: it stays with
  // the host, as with its config.json.
  bool shared_on_engine;
  // Only files with experts are MoE models of this architecture (llama holds
  // Mixtral and dense models alike).
  bool needs_expert_count;
};

// Each architecture name appears once, so the lookup loop matches at most one row.
constexpr ArchRow kArchs[] = {
    {"qwen3moe", "qwen3_moe", true, false}, {"qwen2moe", "qwen2_moe", false, false},
    {"olmoe", "olmoe", true, false},        {"deepseek2", "deepseek_v2", true, false},
    {"deepseek", "deepseek", true, false},  {"glm4moe", "glm4_moe", true, false},
    {"llama", "mixtral", true, true},
};

// kNames follows the order of GgufMetaValue's alternatives, because v.index() indexes it; any
// change to the variant's order must be made here too.
std::string type_of(const GgufMetaValue& v) {
  static constexpr const char* kNames[] = {"uint32", "uint64", "int32", "float32", "string", "bool", "int64", "float64"};
  return kNames[v.index()];
}

// Reads the `{arch}.{k}` keys of one file. f and path are held as references, so a Meta must not
// outlive the call that creates it.
struct Meta {
  const GgufFile& f;
  const std::string& path;
  std::string arch;

  std::string key(std::string_view k) const { return fmt::format("{}.{}", arch, k); }

  const GgufMetaValue* find(const std::string& k) const {
    auto it = f.metadata.find(k);
    return it == f.metadata.end() ? nullptr : &it->second;
  }

  // A non-negative integer of any integer type, or nothing when absent.
  Result<std::optional<uint64_t>> count(std::string_view k) const {
    const std::string name = key(k);
    const GgufMetaValue* v = find(name);
    if (v == nullptr) return std::optional<uint64_t>();
    // An integer of either width is accepted as long as it is non-negative; the 8- and 16-bit
    // types already arrive widened to uint32 or int32. A negative value, a float, a bool or a
    // string falls through to the error.
    if (const auto* u = std::get_if<uint32_t>(v)) return std::optional<uint64_t>(*u);
    if (const auto* u = std::get_if<uint64_t>(v)) return std::optional<uint64_t>(*u);
    if (const auto* i = std::get_if<int32_t>(v); i != nullptr && *i >= 0) return std::optional<uint64_t>(*i);
    if (const auto* i = std::get_if<int64_t>(v); i != nullptr && *i >= 0) return std::optional<uint64_t>(*i);
    return failf("GGUF file {}: metadata {} is not a non-negative integer ({})", path, name, type_of(*v));
  }
  // An absent key gets a message that mentions config.json, while a present key of the wrong type
  // keeps the message from count.
  Result<uint64_t> required(std::string_view k) const {
    auto c = count(k);
    if (!c) return std::unexpected(c.error());
    if (!*c)
      return failf("GGUF file {} has no metadata {}, which gives the model's configuration when the model "
                   "directory holds no config.json",
                   path, key(k));
    return **c;
  }
  // Floats and 32-bit integers count as numbers; 64-bit integers, bools and strings fail with
  // their type named.
  Result<std::optional<double>> number(std::string_view k) const {
    const std::string name = key(k);
    const GgufMetaValue* v = find(name);
    if (v == nullptr) return std::optional<double>();
    if (const auto* x = std::get_if<float>(v)) return std::optional<double>(*x);
    if (const auto* x = std::get_if<double>(v)) return std::optional<double>(*x);
    if (const auto* x = std::get_if<uint32_t>(v)) return std::optional<double>(*x);
    if (const auto* x = std::get_if<int32_t>(v)) return std::optional<double>(*x);
    return failf("GGUF file {}: metadata {} is not a number ({})", path, name, type_of(*v));
  }
  // Only a stored bool is accepted; an integer 0 or 1 fails.
  Result<std::optional<bool>> flag(std::string_view k) const {
    const std::string name = key(k);
    const GgufMetaValue* v = find(name);
    if (v == nullptr) return std::optional<bool>();
    if (const auto* b = std::get_if<bool>(v)) return std::optional<bool>(*b);
    return failf("GGUF file {}: metadata {} is not a bool ({})", path, name, type_of(*v));
  }
};

// Joins the row names in table order with commas, as in "qwen3moe, qwen2moe, ...", for the
// unsupported-architecture message.
std::string arch_list() {
  std::string s;
  for (const ArchRow& r : kArchs) s += fmt::format("{}{}", s.empty() ? "" : ", ", r.arch);
  return s;
}

}  // namespace

const std::vector<std::string_view>& gguf_config_architectures() {
  // Built once, on the first call. The views point at the string literals in kArchs, which last
  // for the whole program.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const ArchRow& r : kArchs) v.push_back(r.arch);
    return v;
  }();
  return names;
}

Result<GgufModelConfig> model_config_from_gguf(const GgufFile& f, const std::string& path) {
  auto a = f.metadata.find("general.architecture");
  // The key must be present and hold a string; a value of any other type is treated like a missing
  // key.
  if (a == f.metadata.end() || !std::holds_alternative<std::string>(a->second))
    return failf("GGUF file {} names no general.architecture: without config.json its configuration cannot be read",
                 path);
  const std::string arch = std::get<std::string>(a->second);
  const ArchRow* row = nullptr;
  for (const ArchRow& r : kArchs)
    if (r.arch == arch) row = &r;
  if (row == nullptr)
    return failf("GGUF file {} is of architecture {}, whose configuration Talvek cannot read from GGUF metadata "
                 "(it reads {}); give a model directory with the model's config.json",
                 path, arch, arch_list());
  const Meta m{f, path, arch};

  auto experts = m.count("expert_count");
  if (!experts) return std::unexpected(experts.error());
  // A missing count and a count of zero both fail, and the message says which. A dense file of a
  // listed architecture, such as llama without expert_count, stops here.
  if (!*experts || **experts == 0)
    return failf("GGUF file {} ({}) has no experts: its metadata {} is {}", path, arch, m.key("expert_count"),
                 *experts ? "0" : "missing");
  auto used = m.required("expert_used_count");
  if (!used) return std::unexpected(used.error());
  auto hidden = m.required("embedding_length");
  if (!hidden) return std::unexpected(hidden.error());
  auto blocks = m.required("block_count");
  if (!blocks) return std::unexpected(blocks.error());
  // The experts' width; files of a model whose experts are as wide as its
  // dense MLP (Mixtral) give only feed_forward_length.
  auto inter = m.count("expert_feed_forward_length");
  if (!inter) return std::unexpected(inter.error());
  // When the expert width key is absent, feed_forward_length becomes required, so a file with
  // neither key fails naming feed_forward_length.
  if (!*inter) {
    auto ff = m.required("feed_forward_length");
    if (!ff) return std::unexpected(ff.error());
    *inter = *ff;
  }
  // MoE layers between dense ones are not supported (as decoder_sparse_step
  // in config.json).
  for (const char* k : {"interleave_moe_layer_step", "moe_every_n_layers"}) {
    auto step = m.count(k);
    if (!step) return std::unexpected(step.error());
    // A step of 0 or 1 means every layer is MoE and is accepted. A step of 2 or more, such as
    // interleave_moe_layer_step=2 for every other layer, is refused.
    if (*step && **step >= 2)
      return failf("GGUF file {}: {}={} (interleaved MoE) not yet supported", path, m.key(k), **step);
  }
  auto dense = m.count("leading_dense_block_count");
  if (!dense) return std::unexpected(dense.error());
  auto shared = m.count("expert_shared_count");
  if (!shared) return std::unexpected(shared.error());
  auto scale = m.number("expert_weights_scale");
  if (!scale) return std::unexpected(scale.error());
  auto norm = m.flag("expert_weights_norm");
  if (!norm) return std::unexpected(norm.error());
  auto gating = m.count("expert_gating_func");
  if (!gating) return std::unexpected(gating.error());

  // ordered_json keeps insertion order, so the dump below gives the same text, and therefore the
  // same hash, for the same metadata. Optional keys fall back to defaults: no dense layers, no
  // shared experts and a scale of 1.0. hidden_act is always silu.
  nlohmann::ordered_json j;
  j["architecture"] = arch;
  j["model_type"] = row->model_type;
  j["hidden_act"] = "silu";
  j["hidden_size"] = *hidden;
  j["moe_intermediate_size"] = **inter;
  j["n_routed_experts"] = **experts;
  j["num_experts_per_tok"] = *used;
  j["num_hidden_layers"] = *blocks;
  j["first_k_dense_replace"] = dense->value_or(0);
  // Shared experts that the engine does not run are written as 0, so ModelConfig does not count a
  // shared expert that stays with the host.
  j["n_shared_experts"] = row->shared_on_engine ? shared->value_or(0) : 0;
  j["routed_scaling_factor"] = scale->value_or(1.0);
  GgufModelConfig out;
  out.arch = arch;
  // The flag goes into out whether or not the file states it, but into the JSON only when stated.
  // An absent flag and a false one therefore give different source texts and hashes.
  out.norm_topk_prob = *norm;
  if (*norm) j["norm_topk_prob"] = **norm;
  // A gating value other than 1 or 2 is kept as text with its number, so 3 gives "gating function
  // 3", and it still enters the JSON and the hash.
  if (*gating) {
    // The format's values: 1 softmax, 2 sigmoid.
    out.gating = **gating == 1 ? "softmax" : **gating == 2 ? "sigmoid" : fmt::format("gating function {}", **gating);
    j["gating"] = *out.gating;
  }
  // The ordered object is converted to a plain json for from_json, while source below keeps the
  // ordered dump.
  auto cfg = ModelConfig::from_json(nlohmann::json(j));
  if (!cfg)
    return failf("Failed to extract MoE config from the metadata of GGUF file {} ({}.*): {}", path, arch, cfg.error());
  out.config = *cfg;
  out.source = j.dump();
  out.hash = config_hash(out.source);
  // This is only a debug note: for qwen2moe the shared count was set to 0 in the configuration
  // above.
  if (!row->shared_on_engine && shared->value_or(0) > 0)
    log::debug(log::kGguf, "{}: the shared expert is gated and stays with the host", arch);
  return out;
}

}  // namespace talvek
