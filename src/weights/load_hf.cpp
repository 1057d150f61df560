#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "formats/safetensors.hpp"
#include "weights/caches.hpp"
#include "weights/store.hpp"

namespace talvek {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Result<WeightStore> WeightStore::load_from_hf(const std::string& model_dir, uint64_t R,
                                              std::optional<uint64_t> max_layers, std::optional<uint64_t> start_layer,
                                              unsigned cpu_bits, unsigned gpu_bits, const ProgressHook& progress) {
  const auto t0 = Clock::now();
  auto secs = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  const auto T_ = log::kWeights;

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
  log::info(T_, "Model config: hidden={}, moe_intermediate={}, experts={}, top-{}, layers={}, first_dense={}, cpu_bits={}, gpu_bits={}",
            cfg->hidden_size, cfg->moe_intermediate_size, cfg->n_routed_experts, cfg->num_experts_per_tok,
            cfg->num_hidden_layers, cfg->first_k_dense_replace, cpu_bits, gpu_bits);

  auto total = cfg->moe_layer_count();
  if (!total) return std::unexpected(total.error());
  const uint64_t T = *total, s = start_layer.value_or(0);
  if (T <= s) return failf("start_layer={} >= total MoE layers={}", s, T);
  uint64_t C = T - s;
  if (max_layers) {
    C = std::min(C, *max_layers);
    log::info(T_, "Partial load: MoE layers [{}..{}), {}/{} total", s, s + C, C, T);
  }
  const uint64_t H = config_hash(*text);
  const uint64_t A = detect_group_size_hint(model_dir, *cfg).value_or(R);

  WeightStore store;
  store.config = *cfg;
  store.cpu_num_bits = static_cast<uint8_t>(cpu_bits);
  store.gpu_num_bits = static_cast<uint8_t>(gpu_bits);
  uint64_t g = A;
  std::error_code ec;

  bool cancelled = false;
  BuiltExperts kept{s, C};
  std::vector<FileId> invalid;  // cache files that failed to load: replaced by the builds
  auto try_marlin = [&](std::initializer_list<uint64_t> candidates, bool warn_first) -> std::optional<LoadedExperts> {
    for (uint64_t cand : candidates) {
      const std::string p = cache_path_marlin(model_dir, cand, gpu_bits);
      if (!fs::exists(p, ec)) continue;
      auto loaded = load_marlin_cache(p, *cfg, cand, T, H, s, C, gpu_bits, progress);
      if (loaded) {
        g = cand;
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

  auto marlin = try_marlin({A, R, 32, 64, 128}, true);
  if (cancelled) return fail(kCancelled);
  if (marlin) {
    log::info(T_, "Loaded GPU Marlin INT{} cache in {:.1f}s (gs={}): {} layers, {} experts (+ {} shared)", gpu_bits, secs(),
              g, C, cfg->n_routed_experts, marlin->shared.size());
  } else {
    log::info(T_, "No Marlin INT{} cache found, building from safetensors...", gpu_bits);
    // The CPU cache, when missing too, is built from the same read of the
    // shards; a build in this process hands over the layers to load.
    auto built = build_marlin_cache_locked(model_dir, *cfg, R, T, cache_path_marlin(model_dir, A, gpu_bits), H, gpu_bits,
                                           cpu_bits, invalid, progress, &kept);
    if (!built) return std::unexpected(built.error());
    g = *built;
    const uint64_t Gp = *built;
    if (kept.marlin) marlin = std::move(kept.marlin);
    else marlin = try_marlin({Gp, A, R, 32, 64, 128}, false);
    if (cancelled) return fail(kCancelled);
    if (marlin) {
      log::info(T_, "Loaded GPU Marlin cache in {:.1f}s (built gs={})", secs(), g);
    } else {
      log::warn(T_, "All Marlin cache attempts failed — GPU prefill will not be available");
      g = Gp;
    }
  }
  if (marlin) {
    store.experts_gpu = std::move(marlin->layers);
    store.shared_experts_gpu = std::move(marlin->shared);
  }

  bool cpu_loaded = false;
  const std::string cpu_path = cache_path_cpu(model_dir, cpu_bits, g);
  if (kept.cpu) {
    log::info(T_, "Loaded CPU INT{} cache after build in {:.1f}s", cpu_bits, secs());
    store.experts_cpu = std::move(kept.cpu->layers);
    store.shared_experts_cpu = std::move(kept.cpu->shared);
    cpu_loaded = true;
  } else if (fs::exists(cpu_path, ec)) {
    auto loaded = load_cpu_cache(cpu_path, *cfg, g, T, H, s, C, cpu_bits, progress);
    if (!loaded && loaded.error() == kCancelled) return fail(kCancelled);
    if (loaded) {
      log::info(T_, "Loaded CPU INT{} cache in {:.1f}s: {} layers, {} experts (+ {} shared)", cpu_bits, secs(), C,
                cfg->n_routed_experts, loaded->shared.size());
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
    auto G = build_cpu_cache_locked(model_dir, *cfg, H, R, cpu_bits, cpu_path, T, invalid, progress, &kept);
    if (!G) return std::unexpected(G.error());
    const std::string path_g = cache_path_cpu(model_dir, cpu_bits, *G);
    const std::string load_path = fs::exists(path_g, ec) ? path_g : cpu_path;
    auto loaded = kept.cpu ? Result<LoadedExperts>(std::move(*kept.cpu))
                           : load_cpu_cache(load_path, *cfg, *G, T, H, s, C, cpu_bits, progress);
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
