// Steps shared by the HuggingFace and the GGUF loads: config.json, the layer
// range, and the GPU side (the Marlin cache looked up under its group-size
// candidates, or built).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "weights/build_lock.hpp"
#include "weights/cache_sidecar.hpp"
#include "weights/caches.hpp"
#include "weights/load.hpp"
#include "weights/store.hpp"

namespace talvek {

struct ModelConfigText {
  ModelConfig config;
  uint64_t hash;  // of config.json's raw bytes
};
// "Failed to read config.json: {}", "Failed to parse config.json: {}",
// "Failed to extract MoE config: {}".
Result<ModelConfigText> read_model_config(const std::string& model_dir);

struct LayerRange {
  uint64_t total = 0, start = 0, count = 0;  // MoE layers of the model; the loaded ones
};
// A start at or past the MoE layer count is refused (never an empty or
// wrapped range).
Result<LayerRange> layer_range(const ModelConfig& cfg, std::optional<uint64_t> start_layer,
                               std::optional<uint64_t> max_layers);

struct MarlinSide {
  std::optional<MarlinExperts> experts;  // none: no GPU experts
  uint64_t group_size = 0;               // the group size in effect
};
// The Marlin cache of request.gpu_bits under the candidates hint, requested,
// 32, 64, 128, or built (with the CPU cache of cpu_bits in the same pass when
// cpu_bits is not 0).
// Files that fail to load, or whose sidecar says their shards changed, are
// added to `invalid`; a build by this process leaves the loaded range in
// `kept`. A cache without a sidecar gets one.
Result<MarlinSide> load_marlin_side(const LoadRequest& request, const ModelConfigText& model, const LayerRange& range,
                                    unsigned cpu_bits, BuiltExperts& kept, std::vector<FileId>& invalid,
                                    CacheSources& sources, const std::function<double()>& secs);

}  // namespace talvek
