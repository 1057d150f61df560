#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "formats/safetensors.hpp"
#include "weights/caches.hpp"
#include "weights/load_steps.hpp"
#include "weights/store.hpp"

namespace talvek {

namespace fs = std::filesystem;

Result<ModelConfigText> read_model_config(const std::string& model_dir) {
  auto text = read_file_text((fs::path(model_dir) / "config.json").string());
  if (!text) return failf("Failed to read config.json: {}", text.error());
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return failf("Failed to parse config.json: {}", e.what());
  }
  auto cfg = ModelConfig::from_json(root);
  if (!cfg) return failf("Failed to extract MoE config: {}", cfg.error());
  return ModelConfigText{*cfg, config_hash(*text)};
}

Result<LayerRange> layer_range(const ModelConfig& cfg, std::optional<uint64_t> start_layer,
                               std::optional<uint64_t> max_layers) {
  auto total = cfg.moe_layer_count();
  if (!total) return std::unexpected(total.error());
  LayerRange r;
  r.total = *total;
  r.start = start_layer.value_or(0);
  if (r.total <= r.start) return failf("start_layer={} >= total MoE layers={}", r.start, r.total);
  r.count = r.total - r.start;
  if (max_layers) r.count = std::min(r.count, *max_layers);
  return r;
}

Result<MarlinSide> load_marlin_side(const std::string& model_dir, const ModelConfig& cfg, uint64_t hash,
                                    uint64_t requested, const LayerRange& range, unsigned gpu_bits, unsigned cpu_bits,
                                    const ProgressHook& progress, BuiltExperts& kept, std::vector<FileId>& invalid,
                                    const std::function<double()>& secs) {
  const auto T_ = log::kWeights;
  const uint64_t A = WeightStore::detect_group_size_hint(model_dir, cfg).value_or(requested);
  MarlinSide side;
  side.group_size = A;
  bool cancelled = false;
  std::error_code ec;
  auto try_marlin = [&](std::initializer_list<uint64_t> candidates, bool warn_first) -> std::optional<LoadedExperts> {
    for (uint64_t cand : candidates) {
      const std::string p = cache_path_marlin(model_dir, cand, gpu_bits);
      if (!fs::exists(p, ec)) continue;
      auto loaded = WeightStore::load_marlin_cache(p, cfg, cand, range.total, hash, range.start, range.count, gpu_bits,
                                                   progress);
      if (loaded) {
        side.group_size = cand;
        return std::move(*loaded);
      }
      if (loaded.error() == kCancelled) {
        cancelled = true;
        return std::nullopt;
      }
      if (auto id = FileId::of(p)) invalid.push_back(*id);
      if (warn_first && cand == A) log::warn(T_, "Marlin cache invalid (gs={}): {}", cand, loaded.error());
    }
    return std::nullopt;
  };

  side.experts = try_marlin({A, requested, 32, 64, 128}, true);
  if (cancelled) return fail(kCancelled);
  if (side.experts) {
    log::info(T_, "Loaded GPU Marlin INT{} cache in {:.1f}s (gs={}): {} layers, {} experts (+ {} shared)", gpu_bits,
              secs(), side.group_size, range.count, cfg.n_routed_experts, side.experts->shared.size());
    return side;
  }
  log::info(T_, "No Marlin INT{} cache found, building from safetensors...", gpu_bits);
  // With cpu_bits, the CPU cache, when missing too, is built from the same
  // read of the shards; a build in this process hands over the layers to load.
  auto built = WeightStore::build_marlin_cache_locked(model_dir, cfg, requested, range.total,
                                                      cache_path_marlin(model_dir, A, gpu_bits), hash, gpu_bits,
                                                      cpu_bits, invalid, progress, &kept);
  if (!built) return std::unexpected(built.error());
  side.group_size = *built;
  const uint64_t Gp = *built;
  if (kept.marlin) side.experts = std::move(kept.marlin);
  else side.experts = try_marlin({Gp, A, requested, 32, 64, 128}, false);
  if (cancelled) return fail(kCancelled);
  if (side.experts) {
    log::info(T_, "Loaded GPU Marlin cache in {:.1f}s (built gs={})", secs(), side.group_size);
  } else {
    log::warn(T_, "All Marlin cache attempts failed — GPU prefill will not be available");
    side.group_size = Gp;
  }
  return side;
}

Result<WeightStore> WeightStore::load_from_hf(const std::string& model_dir, uint64_t R,
                                              std::optional<uint64_t> max_layers, std::optional<uint64_t> start_layer,
                                              unsigned cpu_bits, unsigned gpu_bits, const ProgressHook& progress) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::function<double()> secs = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const auto T_ = log::kWeights;

  auto model = read_model_config(model_dir);
  if (!model) return std::unexpected(model.error());
  const ModelConfig& cfg = model->config;
  const uint64_t H = model->hash;
  log::info(T_, "Model config: hidden={}, moe_intermediate={}, experts={}, top-{}, layers={}, first_dense={}, cpu_bits={}, gpu_bits={}",
            cfg.hidden_size, cfg.moe_intermediate_size, cfg.n_routed_experts, cfg.num_experts_per_tok,
            cfg.num_hidden_layers, cfg.first_k_dense_replace, cpu_bits, gpu_bits);
  auto range = layer_range(cfg, start_layer, max_layers);
  if (!range) return std::unexpected(range.error());
  const uint64_t T = range->total, s = range->start, C = range->count;
  if (max_layers) log::info(T_, "Partial load: MoE layers [{}..{}), {}/{} total", s, s + C, C, T);

  WeightStore store;
  store.config = cfg;
  store.cpu_num_bits = static_cast<uint8_t>(cpu_bits);
  store.gpu_num_bits = static_cast<uint8_t>(gpu_bits);
  BuiltExperts kept;
  kept.start = s;
  kept.count = C;
  std::vector<FileId> invalid;  // cache files that failed to load: replaced by the builds
  auto marlin = load_marlin_side(model_dir, cfg, H, R, *range, gpu_bits, cpu_bits, progress, kept, invalid, secs);
  if (!marlin) return std::unexpected(marlin.error());
  uint64_t g = marlin->group_size;
  if (marlin->experts) {
    store.experts_gpu = std::move(marlin->experts->layers);
    store.shared_experts_gpu = std::move(marlin->experts->shared);
  }

  std::error_code ec;
  bool cpu_loaded = false;
  const std::string cpu_path = cache_path_cpu(model_dir, cpu_bits, g);
  if (kept.cpu) {
    log::info(T_, "Loaded CPU INT{} cache after build in {:.1f}s", cpu_bits, secs());
    store.experts_cpu = std::move(kept.cpu->layers);
    store.shared_experts_cpu = std::move(kept.cpu->shared);
    cpu_loaded = true;
  } else if (fs::exists(cpu_path, ec)) {
    auto loaded = load_cpu_cache(cpu_path, cfg, g, T, H, s, C, cpu_bits, progress);
    if (!loaded && loaded.error() == kCancelled) return fail(kCancelled);
    if (loaded) {
      log::info(T_, "Loaded CPU INT{} cache in {:.1f}s: {} layers, {} experts (+ {} shared)", cpu_bits, secs(), C,
                cfg.n_routed_experts, loaded->shared.size());
      store.experts_cpu = std::move(loaded->layers);
      store.shared_experts_cpu = std::move(loaded->shared);
      cpu_loaded = true;
    } else {
      log::warn(T_, "CPU cache invalid: {}", loaded.error());
      if (auto id = FileId::of(cpu_path)) invalid.push_back(*id);
    }
  }
  if (!cpu_loaded) {
    log::info(T_, "No CPU INT{} cache found, building from safetensors...", cpu_bits);
    auto G = build_cpu_cache_locked(model_dir, cfg, H, R, cpu_bits, cpu_path, T, invalid, progress, &kept);
    if (!G) return std::unexpected(G.error());
    const std::string path_g = cache_path_cpu(model_dir, cpu_bits, *G);
    const std::string load_path = fs::exists(path_g, ec) ? path_g : cpu_path;
    auto loaded = kept.cpu ? Result<LoadedExperts>(std::move(*kept.cpu))
                           : load_cpu_cache(load_path, cfg, *G, T, H, s, C, cpu_bits, progress);
    if (!loaded && loaded.error() == kCancelled) return fail(kCancelled);
    if (loaded) {
      log::info(T_, "Loaded CPU INT{} cache after build in {:.1f}s", cpu_bits, secs());
      store.experts_cpu = std::move(loaded->layers);
      store.shared_experts_cpu = std::move(loaded->shared);
      cpu_loaded = true;
      g = *G;
    } else {
      log::warn(T_, "Failed to load built CPU cache: {}", loaded.error());
      log::warn(T_, "CPU cache not loaded — CPU decode will use legacy path if available");
    }
  }
  log::info(T_, "Dual cache loaded in {:.1f}s: {} MoE layers, GPU={} CPU=INT{}{}, gs={}", secs(), C,
            store.experts_gpu.empty() ? "none" : "Marlin", cpu_bits, cpu_loaded ? "" : "(none)", g);
  store.group_size = g;
  return store;
}

}  // namespace talvek
