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
  std::vector<std::vector<float>> gate, up, down;
};
}  // namespace

void attach_biases(WeightStore& store, const std::string& model_dir, uint64_t start_layer) {
  const auto T = log::kWeights;
  auto text = read_file_text((fs::path(model_dir) / "model.safetensors.index.json").string(), kMaxIndexFileBytes);
  if (!text) return log::warn(T, "Cannot read index for biases: {}", text.error());
  auto idx = SafetensorsIndex::parse(*text);
  if (!idx) return log::warn(T, "Cannot parse index for biases: {}", idx.error());
  auto prefix = detect_expert_prefix(idx->weight_map);
  if (!prefix) return log::warn(T, "Cannot detect prefix for biases: {}", prefix.error());
  ShardMap shards;
  for (const auto& [name, file] : idx->weight_map) {
    if (name.find("_bias") == std::string::npos || shards.contains(file)) continue;
    auto st = MmapSafetensors::open((fs::path(model_dir) / file).string());
    if (st) shards.emplace(file, std::move(*st));
  }
  const ModelConfig& cfg = store.config;
  const uint64_t E = cfg.n_routed_experts, I = cfg.moe_intermediate_size, H = cfg.hidden_size;
  const uint64_t layers = store.experts_cpu.size();
  uint64_t attached = 0;
  for (uint64_t l = 0; l < layers; ++l) {
    // Store layer l holds model layer first_k_dense_replace + start_layer + l.
    const uint64_t L = cfg.first_k_dense_replace + start_layer + l;
    const std::string stem = fmt::format("{}.layers.{}.mlp.experts", *prefix, L);
    const std::string gu_name = fmt::format("{}.gate_up_proj_bias", stem);
    const std::string down_name = fmt::format("{}.down_proj_bias", stem);
    if (!idx->weight_map.contains(gu_name)) continue;
    auto gu = load_bf16_tensor_as_f32(gu_name, idx->weight_map, shards);
    if (!gu) {
      log::warn(T, "Failed to load {}: {}", gu_name, gu.error());
      continue;
    }
    auto down = load_bf16_tensor_as_f32(down_name, idx->weight_map, shards);
    if (!down) {
      log::warn(T, "Failed to load {}: {}", down_name, down.error());
      continue;
    }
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
      b.down[e].assign(down->begin() + static_cast<std::ptrdiff_t>(e * H),
                       down->begin() + static_cast<std::ptrdiff_t>((e + 1) * H));
    }
    log::info(T, "Loaded expert biases for layer {}: {} experts, inter={}, hidden={}", L, E, I, H);
    const auto give = [&](std::vector<Expert>& experts) {
      TALVEK_CHECK(experts.size() <= E, "layer {} holds {} experts, more than n_routed_experts={}", L, experts.size(), E);
      for (uint64_t e = 0; e < experts.size(); ++e) {
        experts[e].gate_bias = b.gate[e];
        experts[e].up_bias = b.up[e];
        experts[e].down_bias = b.down[e];
      }
    };
    give(store.experts_cpu[l].experts);
    ++attached;
  }
  if (attached > 0) log::info(T, "Attached expert biases for {} MoE layers", attached);
}

}  // namespace talvek
