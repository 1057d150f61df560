/*
 * Loads a model's expert weights from a HuggingFace model directory into a WeightStore, preferring
 * existing caches and building them from safetensors when they are missing or fail to load.
 * read_model_config parses config.json and hashes its text, layer_range picks the MoE layers, and
 * load_marlin_side finds or builds the GPU Marlin cache. load_from_hf then loads or builds the CPU
 * cache, starting from the group size the GPU side settled on. State shared by these steps travels
 * in `invalid`, the list of cache files that failed, and in `kept`, where a build in this process
 * leaves its layers so they are not read back from disk.
 */
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/timing.hpp"
#include "formats/safetensors.hpp"
#include "weights/cache_sidecar.hpp"
#include "weights/caches.hpp"
#include "weights/expert_layer.hpp"
#include "weights/expert_loading.hpp"
#include "weights/load.hpp"
#include "weights/load_steps.hpp"
#include "weights/store.hpp"

namespace talvek {

namespace fs = std::filesystem;

// An empty cache_dir puts the caches in the kCacheDirName subdirectory of the model directory; any
// other value is used as given.
std::string LoadRequest::caches() const {
  return cache_dir.empty() ? (fs::path(model_dir) / kCacheDirName).string() : cache_dir;
}

// The hash is taken over the raw config.json text rather than the parsed values, and it is handed
// on to every cache load and build.
Result<ModelConfigText> read_model_config(const std::string& model_dir) {
  auto text = read_file_text((fs::path(model_dir) / "config.json").string());
  if (!text) return failf("Failed to read config.json: {}", text.error());
  nlohmann::json root;
  // nlohmann::json::parse throws on malformed text, so the exception is caught and turned into a
  // Result error instead of escaping.
  try {
    root = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return failf("Failed to parse config.json: {}", e.what());
  }
  auto cfg = ModelConfig::from_json(root);
  if (!cfg) return failf("Failed to extract MoE config: {}", cfg.error());
  return ModelConfigText{*cfg, config_hash(*text)};
}

// Example: 58 MoE layers, start_layer=10, max_layers=20 gives count=min(48,20)=20, so layers
// [10..30). Without max_layers every layer from start to the end is loaded. A max_layers of 0 is
// not refused and gives count 0.
Result<LayerRange> layer_range(const ModelConfig& cfg, std::optional<uint64_t> start_layer,
                               std::optional<uint64_t> max_layers) {
  auto total = cfg.moe_layer_count();
  if (!total) return std::unexpected(total.error());
  LayerRange r;
  r.total = *total;
  r.start = start_layer.value_or(0);
  // The test uses <=, so a start equal to the total is refused too, which also keeps the
  // subtraction below from wrapping.
  if (r.total <= r.start) return failf("start_layer={} >= total MoE layers={}", r.start, r.total);
  r.count = r.total - r.start;
  if (max_layers) r.count = std::min(r.count, *max_layers);
  return r;
}

Result<MarlinSide> load_marlin_side(const LoadRequest& req, const ModelConfigText& model, const LayerRange& range,
                                    unsigned cpu_bits, BuiltExperts& kept, std::vector<FileId>& invalid,
                                    CacheSources& sources, const std::function<double()>& secs) {
  const auto target = log::kWeights;
  const std::string& model_dir = req.model_dir;
  const ModelConfig& cfg = model.config;
  const unsigned gpu_bits = req.gpu_bits;
  const uint64_t requested = req.group_size;
  // The hint falls back to the requested group size when none can be detected. It stays in
  // side.group_size even when Marlin is off, so load_from_hf can begin its CPU lookup from it.
  const uint64_t hint = detect_group_size_hint(model_dir, cfg).value_or(requested);
  MarlinSide side;
  side.group_size = hint;
  if (!req.marlin) {
    log::info(target, "Marlin experts skipped (marlin=False): no GPU prefill");
    return side;
  }
  bool cancelled = false;
  std::error_code ec;
  // Tries the candidate group sizes in order and returns the first cache that opens. A nullopt
  // result alone does not mean "nothing found": a cancelled open sets `cancelled` and stops the
  // search at once, so callers must test that flag first.
  auto try_marlin = [&](std::initializer_list<uint64_t> candidates, bool warn_first) -> std::optional<MarlinExperts> {
    for (uint64_t cand : candidates) {
      const std::string path = cache_path_marlin(req.caches(), cand, gpu_bits, req.quantizer);
      if (!fs::exists(path, ec) || !fresh_file(path, invalid)) continue;  // (a file found invalid once is not retried)
      // An error from check means the shards changed. An empty optional means the file has no
      // sidecar yet, so nullptr is passed to the open and a sidecar is written after the open
      // succeeds.
      auto sidecar = sources.check(path);
      if (!sidecar) {  // its shards changed: rebuilt like an invalid file
        if (auto id = FileId::of(path)) invalid.push_back(*id);
        log::warn(target, "Marlin cache invalid (gs={}): {}", cand, sidecar.error());
        continue;
      }
      auto loaded = open_marlin_cache({path, cfg, cand, range.total, model.hash, range.start, range.count, gpu_bits,
                                       req.progress, req.quantizer, sidecar->has_value() ? &**sidecar : nullptr});
      if (loaded) {
        side.group_size = cand;
        if (!*sidecar)
          sources.add_missing_sidecar(path, marlin_cache_layout(cfg, cand, gpu_bits, range.total), req.progress);
        return std::move(*loaded);
      }
      if (loaded.error() == kCancelled) {
        cancelled = true;
        return std::nullopt;
      }
      if (auto id = FileId::of(path)) invalid.push_back(*id);
      // Only the hint's failure in the first pass is logged. Other candidates fail silently, but
      // each one is still added to `invalid`.
      if (warn_first && cand == hint) log::warn(target, "Marlin cache invalid (gs={}): {}", cand, loaded.error());
    }
    return std::nullopt;
  };

  side.experts = try_marlin({hint, requested, 32, 64, 128}, true);
  if (cancelled) return fail(kCancelled);
  if (side.experts) {
    log::debug(target, "Loaded GPU Marlin INT{} cache in {:.1f}s (gs={}): {} layers, {} experts (+ {} shared)",
              gpu_bits, secs(), side.group_size, range.count, cfg.n_routed_experts,
              side.experts->has_shared() ? range.count : 0);
    return side;
  }
  log::info(target, "No Marlin INT{} cache found, building from safetensors...", gpu_bits);
  // With cpu_bits, the CPU cache, when missing too, is built from the same
  // read of the shards; a build in this process hands over the layers to load.
  auto built = build_marlin_cache_locked({model_dir, cfg, model.hash, requested, range.total,
                                          cache_path_marlin(req.caches(), hint, gpu_bits, req.quantizer), gpu_bits,
                                          cpu_bits, invalid, req.progress, &kept, req.quantizer});
  if (!built) return std::unexpected(built.error());
  side.group_size = *built;
  const uint64_t built_gs = *built;
  side.experts = try_marlin({built_gs, hint, requested, 32, 64, 128}, false);
  if (cancelled) return fail(kCancelled);
  if (side.experts) {
    log::debug(target, "Loaded GPU Marlin cache in {:.1f}s (built gs={})", secs(), side.group_size);
  } else {
    // Total failure is not an error. The side comes back without experts but with the built group
    // size, so the CPU load still goes ahead.
    log::warn(target, "All Marlin cache attempts failed — GPU prefill will not be available");
    side.group_size = built_gs;
  }
  return side;
}

Result<WeightStore> load_from_hf(const LoadRequest& req) {
  const auto t0 = Clock::now();
  // Reports the seconds since load_from_hf began. It captures t0 by reference and is shared with
  // load_marlin_side for its log lines.
  const std::function<double()> secs = [&] { return secs_since(t0); };
  const auto target = log::kWeights;
  const std::string& model_dir = req.model_dir;
  const unsigned cpu_bits = req.cpu_bits, gpu_bits = req.gpu_bits;

  auto model = read_model_config(model_dir);
  if (!model) return std::unexpected(model.error());
  const ModelConfig& cfg = model->config;
  const uint64_t hash = model->hash;
  log::debug(target, "Model config: hidden={}, moe_intermediate={}, experts={}, top-{}, layers={}, first_dense={}, cpu_bits={}, gpu_bits={}",
            cfg.hidden_size, cfg.moe_intermediate_size, cfg.n_routed_experts, cfg.num_experts_per_tok,
            cfg.num_hidden_layers, cfg.first_k_dense_replace, cpu_bits, gpu_bits);
  auto range = layer_range(cfg, req.start_layer, req.max_layers);
  if (!range) return std::unexpected(range.error());
  const uint64_t total = range->total, start = range->start, count = range->count;
  if (req.max_layers)
    log::debug(target, "Partial load: MoE layers [{}..{}), {}/{} total", start, start + count, count, total);

  WeightStore store;
  store.config = cfg;
  store.cpu_num_bits = static_cast<uint8_t>(cpu_bits);
  store.gpu_num_bits = static_cast<uint8_t>(gpu_bits);
  BuiltExperts kept;
  kept.start = start;
  kept.count = count;
  std::vector<FileId> invalid;  // cache files that failed to load: replaced by the builds
  CacheSources sources = CacheSources::shards(model_dir, cfg, total);
  auto marlin = load_marlin_side(req, *model, *range, cpu_bits, kept, invalid, sources, secs);
  if (!marlin) return std::unexpected(marlin.error());
  uint64_t gs = marlin->group_size;
  store.experts_gpu = std::move(marlin->experts);
  // The reason is set only when the request turned Marlin off. A Marlin load that failed leaves
  // experts_gpu empty with no reason set here.
  if (!req.marlin) store.no_marlin_reason = kMarlinOff;

  std::error_code ec;
  // Example: with Marlin off, a hint of 64, a request of 128 and only a 128 CPU cache on disk, gs
  // becomes 128. If no candidate file exists, gs keeps the hint.
  if (!req.marlin)  // no Marlin cache to take the group size from: the CPU cache's own, as a build named it
    for (uint64_t cand : {gs, req.group_size, uint64_t{32}, uint64_t{64}, uint64_t{128}})
      if (fs::exists(cache_path_cpu(req.caches(), cpu_bits, cand, req.quantizer), ec)) {
        gs = cand;
        break;
      }
  bool cpu_loaded = false;
  const std::string cpu_path = cache_path_cpu(req.caches(), cpu_bits, gs, req.quantizer);
  const auto read_cpu = [&](const std::string& path, uint64_t group_size, const CacheSidecar* sidecar) {
    return load_cpu_cache(
        {path, cfg, group_size, total, hash, start, count, cpu_bits, req.progress, req.quantizer, sidecar});
  };
  // When the Marlin build also produced the CPU layers, they are packed straight from `kept` and
  // no disk read is needed. reset frees the unpacked copy.
  if (kept.cpu) {
    store.experts_cpu = pack_layers(*kept.cpu);
    kept.cpu.reset();
    log::debug(target, "Loaded CPU INT{} cache after build in {:.1f}s", cpu_bits, secs());
    cpu_loaded = true;
  } else if (fs::exists(cpu_path, ec)) {
    auto sidecar = sources.check(cpu_path);
    // A sidecar error, meaning the shards changed, is turned into a failed load, so the file is
    // logged as invalid and rebuilt below like any unreadable cache.
    auto loaded = sidecar ? read_cpu(cpu_path, gs, sidecar->has_value() ? &**sidecar : nullptr)
                          : Result<std::vector<ExpertLayer>>(std::unexpected(sidecar.error()));
    // Cancellation aborts the whole load, while any other failure falls through to the rebuild.
    if (!loaded && loaded.error() == kCancelled) return fail(kCancelled);
    if (loaded && !*sidecar)
      sources.add_missing_sidecar(cpu_path, cpu_cache_layout(cfg, gs, cpu_bits, total), req.progress);
    if (loaded) {
      log::debug(target, "Loaded CPU INT{} cache in {:.1f}s: {} layers, {} experts (+ {} shared)", cpu_bits, secs(),
                count, cfg.n_routed_experts, cfg.n_shared_experts > 0 ? count : 0);
      store.experts_cpu = std::move(*loaded);
      cpu_loaded = true;
    } else {
      log::warn(target, "CPU cache invalid: {}", loaded.error());
      if (auto id = FileId::of(cpu_path)) invalid.push_back(*id);
    }
  }
  if (!cpu_loaded) {
    log::info(target, "No CPU INT{} cache found, building from safetensors...", cpu_bits);
    // The build is given req.group_size, not gs, and may settle on a different size. The file
    // named by the returned size is therefore preferred, with cpu_path as the fallback.
    auto built_gs = build_cpu_cache_locked({model_dir, cfg, hash, req.group_size, total, cpu_path, cpu_bits, 0, invalid,
                                            req.progress, &kept, req.quantizer});
    if (!built_gs) return std::unexpected(built_gs.error());
    const std::string path_g = cache_path_cpu(req.caches(), cpu_bits, *built_gs, req.quantizer);
    const std::string load_path = fs::exists(path_g, ec) ? path_g : cpu_path;
    // Layers the build left in `kept` are packed directly. Otherwise the file is read from disk
    // with no sidecar.
    auto loaded =
        kept.cpu ? Result<std::vector<ExpertLayer>>(pack_layers(*kept.cpu)) : read_cpu(load_path, *built_gs, nullptr);
    kept.cpu.reset();
    if (!loaded && loaded.error() == kCancelled) return fail(kCancelled);
    if (loaded) {
      log::debug(target, "Loaded CPU INT{} cache after build in {:.1f}s", cpu_bits, secs());
      store.experts_cpu = std::move(*loaded);
      cpu_loaded = true;
      // gs takes the built group size only on success, so store.group_size then reports the CPU
      // build's size even if the Marlin side settled on another.
      gs = *built_gs;
    } else {
      log::warn(target, "Failed to load built CPU cache: {}", loaded.error());
      // The load still succeeds, with experts_cpu left empty.
      log::warn(target, "CPU cache not loaded — CPU decode will use legacy path if available");
    }
  }
  log::debug(target, "Dual cache loaded in {:.1f}s: {} MoE layers, GPU={} CPU=INT{}{}, gs={}", secs(), count,
            store.experts_gpu ? "Marlin" : "none", cpu_bits, cpu_loaded ? "" : "(none)", gs);
  store.group_size = gs;
  return store;
}

}  // namespace talvek
