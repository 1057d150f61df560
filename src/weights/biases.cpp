/*
 * Copies per-expert gate, up and down biases from a model's safetensors shards into the CPU
 * experts of a weight store. With no positive swiglu_limit, it only refuses a model whose index
 * names GPT-OSS expert tensors. Otherwise it parses the index, detects the expert prefix and
 * memory-maps each shard holding a bias tensor. Then, for each store layer, it splits the
 * interleaved gate_up bias and slices the down bias by expert. Problems fail when the config needs
 * the biases and only warn otherwise.
 */
#include <filesystem>

#include "core/log.hpp"
#include "formats/safetensors.hpp"
#include "weights/expert_loading.hpp"
#include "weights/load.hpp"

namespace talvek {

namespace fs = std::filesystem;

namespace {
// One layer's biases, per expert.
struct ExpertBiases {
  // Indexed by expert, then by position within that expert's vector.
  std::vector<std::vector<float>> gate, up, down;
};

// "{model_type}" for messages, or a note that the file names none.
std::string type_text(const ModelConfig& cfg) {
  return cfg.model_type.empty() ? std::string("no model_type") : fmt::format("model_type {}", cfg.model_type);
}

// Experts whose tensors only GPT-OSS's layout has, in a model config.json
// gives no clamp for: refused.
Result<void> check_unclamped(const ModelConfig& cfg, const std::string& model_dir) {
  // An index that cannot be read or parsed leaves nothing to check, so both cases return success.
  auto text = read_file_text((fs::path(model_dir) / "model.safetensors.index.json").string(), kMaxIndexFileBytes);
  if (!text) return {};
  auto idx = SafetensorsIndex::parse(*text);
  if (!idx) return {};
  for (const auto& [name, file] : idx->weight_map)
    if (name.ends_with(".mlp.experts.gate_up_proj_bias") || name.ends_with(".mlp.experts.gate_up_proj_blocks"))
      return failf("{} is a tensor of GPT-OSS's expert layout, but config.json ({}) sets no swiglu_limit: the "
                   "experts' activation cannot be told. Set model_type \"gpt_oss\" (or swiglu_limit) in {}",
                   name, type_text(cfg), (fs::path(model_dir) / "config.json").string());
  return {};
}

}  // namespace

Result<void> attach_biases(WeightStore& store, const std::string& model_dir, uint64_t start_layer) {
  const ModelConfig& cfg = store.config;
  // The negated test also sends a NaN limit to the check, since NaN > 0 is false.
  if (!(cfg.swiglu_limit > 0.0f)) return check_unclamped(cfg, model_dir);
  const auto T = log::kWeights;
  const uint64_t layers = store.experts_cpu.size();
  // A model that needs its biases fails where another only warns.
  const bool needed = cfg.needs_expert_biases();
  // Turns a failure into an error only when the biases are needed and the store has layers;
  // otherwise it logs the reason as a warning and returns success, and the caller skips that
  // layer.
  const auto missing = [&](uint64_t L, const std::string& why) -> Result<void> {
    if (needed && layers > 0)
      return failf("{} experts need their biases, which layer {} lacks: {}. Without them the output would be wrong",
                   type_text(cfg), L, why);
    log::warn(T, "{}", why);
    return {};
  };
  // For example, first_k_dense_replace 3 and start_layer 2 make L0 5, the model layer of store
  // layer 0.
  const uint64_t L0 = cfg.first_k_dense_replace + start_layer;
  auto text = read_file_text((fs::path(model_dir) / "model.safetensors.index.json").string(), kMaxIndexFileBytes);
  if (!text) return missing(L0, fmt::format("Cannot read index for biases: {}", text.error()));
  auto idx = SafetensorsIndex::parse(*text);
  if (!idx) return missing(L0, fmt::format("Cannot parse index for biases: {}", idx.error()));
  auto prefix = detect_expert_prefix(idx->weight_map);
  if (!prefix) return missing(L0, fmt::format("Cannot detect prefix for biases: {}", prefix.error()));
  ShardMap shards;
  for (const auto& [name, file] : idx->weight_map) {
    // Each shard file is opened at most once, and only when it holds a name containing _bias; a
    // shard that fails to open is left out of the map.
    if (name.find("_bias") == std::string::npos || shards.contains(file)) continue;
    auto st = MmapSafetensors::open((fs::path(model_dir) / file).string());
    if (st) shards.emplace(file, std::move(*st));
  }
  const uint64_t E = cfg.n_routed_experts, I = cfg.moe_intermediate_size, H = cfg.hidden_size;
  uint64_t attached = 0;
  for (uint64_t l = 0; l < layers; ++l) {
    // Store layer l holds model layer first_k_dense_replace + start_layer + l.
    const uint64_t L = L0 + l;
    const std::string stem = fmt::format("{}.layers.{}.mlp.experts", *prefix, L);
    const std::string gu_name = fmt::format("{}.gate_up_proj_bias", stem);
    const std::string down_name = fmt::format("{}.down_proj_bias", stem);
    if (!idx->weight_map.contains(gu_name)) {
      // A layer without biases is skipped silently unless the model needs them.
      if (needed) return missing(L, fmt::format("{} is not in the index", gu_name));
      continue;
    }
    auto gu = load_bf16_tensor_as_f32(gu_name, idx->weight_map, shards);
    if (!gu) {
      if (auto r = missing(L, fmt::format("Failed to load {}: {}", gu_name, gu.error())); !r) return r;
      continue;
    }
    auto down = load_bf16_tensor_as_f32(down_name, idx->weight_map, shards);
    if (!down) {
      if (auto r = missing(L, fmt::format("Failed to load {}: {}", down_name, down.error())); !r) return r;
      continue;
    }
    // With E = 4 and I = 3, the gate_up bias must hold at least 4 * 2 * 3 = 24 values.
    TALVEK_CHECK(gu->size() >= E * 2 * I, "{} holds {} values, {} experts need {}", gu_name, gu->size(), E, E * 2 * I);
    TALVEK_CHECK(down->size() >= E * H, "{} holds {} values, {} experts need {}", down_name, down->size(), E, E * H);
    ExpertBiases b;
    b.gate.assign(E, std::vector<float>(I));
    b.up.assign(E, std::vector<float>(I));
    b.down.resize(E);
    for (uint64_t e = 0; e < E; ++e) {
      for (uint64_t j = 0; j < I; ++j) {
        b.gate[e][j] = (*gu)[e * 2 * I + 2 * j];
        b.up[e][j] = (*gu)[e * 2 * I + 2 * j + 1];
      }
      // The down bias holds H values per expert back to back; expert e takes the range [e*H,
      // (e+1)*H).
      b.down[e].assign(down->begin() + static_cast<std::ptrdiff_t>(e * H),
                       down->begin() + static_cast<std::ptrdiff_t>((e + 1) * H));
    }
    log::debug(T, "Loaded expert biases for layer {}: {} experts, inter={}, hidden={}", L, E, I, H);
    const auto give = [&](std::vector<Expert>& experts) {
      // A layer may hold fewer experts than E; only its first experts.size() entries receive
      // biases, matched by index.
      TALVEK_CHECK(experts.size() <= E, "layer {} holds {} experts, more than n_routed_experts={}", L, experts.size(), E);
      for (uint64_t e = 0; e < experts.size(); ++e) {
        experts[e].gate_bias = b.gate[e];
        experts[e].up_bias = b.up[e];
        experts[e].down_bias = b.down[e];
      }
    };
    // Only the CPU experts receive the biases.
    give(store.experts_cpu[l].experts);
    ++attached;
  }
  if (attached > 0) log::debug(T, "Attached expert biases for {} MoE layers", attached);
  return {};
}

}  // namespace talvek
