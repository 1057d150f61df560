// A store whose CPU experts come from a GGUF file: converted through the
// GGUF-derived CPU cache, or kept as raw GGML blocks (the native form), beside
// the Marlin experts of the model's safetensors.
#include <cstring>
#include <filesystem>

#include "core/log.hpp"
#include "core/timing.hpp"
#include "formats/ggml_blocks.hpp"
#include "formats/gguf_config.hpp"
#include "platform/syscheck.hpp"
#include "weights/cache_io.hpp"
#include "weights/cache_sidecar.hpp"
#include "weights/expert_layer.hpp"
#include "weights/gguf_cache.hpp"
#include "weights/load.hpp"
#include "weights/load_steps.hpp"
#include "weights/store.hpp"

namespace talvek {

namespace fs = std::filesystem;

namespace {

// Native experts are computed in their type's native form: a type without
// one could never run, so it fails the load rather than the first forward.
Result<void> computable(const GgufTensorInfo& t) {
  if (ggml_form(t.ggml_type) != nullptr) return {};
  std::string forms;
  for (uint32_t id = 0; id < 256; ++id)
    if (const auto type = ggml_type_of_id(id); type && ggml_form(*type) != nullptr)
      forms += fmt::format("{}{}", forms.empty() ? "" : ", ", ggml_type_name(*type));
  return failf("GGUF tensor {} has type {}, which native GGUF experts cannot compute ({} can)", t.name,
               ggml_type_name(t.ggml_type), forms);
}

// The byte view of a named tensor, or "Missing tensor: {}" (or the text given).
Result<std::pair<const GgufTensorInfo*, std::span<const uint8_t>>> tensor(const GgufFile& f, const std::string& name,
                                                                           const char* missing = "Missing tensor: {}") {
  const GgufTensorInfo* t = f.find(name);
  if (t == nullptr) return fail(fmt::format(fmt::runtime(missing), name));
  if (auto c = computable(*t); !c) return std::unexpected(c.error());
  auto d = f.tensor_data(*t);
  if (!d) return std::unexpected(d.error());
  return std::pair{t, *d};
}

using TensorView = std::pair<const GgufTensorInfo*, std::span<const uint8_t>>;

Result<void> one_gate_up_type(const TensorView& gate, const TensorView& up) {
  if (up.first->ggml_type == gate.first->ggml_type) return {};
  return failf("GGUF tensor {} has type {} but the gate has {}: native experts need one type for gate and up",
               up.first->name, ggml_type_name(up.first->ggml_type), ggml_type_name(gate.first->ggml_type));
}

// One expert's blocks in the file, as the packing reads them.
StoredExpert stored_of(GgmlType gu, std::span<const uint8_t> gate, std::span<const uint8_t> up, GgmlType dt,
                       std::span<const uint8_t> down, uint64_t hidden, uint64_t inter) {
  auto s = stored_gguf_expert(gu, gate, up, dt, down, hidden, inter);
  TALVEK_CHECK(s.has_value(), "GGUF types {}/{} have no native form", ggml_type_name(gu), ggml_type_name(dt));
  return *s;
}

// The fused shared expert of decoder layer L, if the file has one.
Result<std::optional<StoredExpert>> native_shared(const GgufFile& f, const ModelConfig& cfg, uint64_t L) {
  if (cfg.n_shared_experts == 0) return std::optional<StoredExpert>();
  const uint64_t S = cfg.n_shared_experts * cfg.moe_intermediate_size, H = cfg.hidden_size;
  auto names = f.find_shared_expert_tensors(L);
  if (!names) return std::optional<StoredExpert>();
  TensorView t[3];
  for (int p = 0; p < 3; ++p) {
    auto r = tensor(f, (*names)[p], "Missing shared tensor: {}");
    if (!r) return std::unexpected(r.error());
    if (r->first->n_elements < H * S)
      return failf("Tensor '{}' has {} elements, config.json implies {}", r->first->name, r->first->n_elements, H * S);
    t[p] = *r;
  }
  if (auto c = one_gate_up_type(t[0], t[1]); !c) return std::unexpected(c.error());
  const GgmlType gu = t[0].first->ggml_type, dt = t[2].first->ggml_type;
  const uint64_t gu_bytes = ggml_whole_block_bytes(gu, H * S), d_bytes = ggml_whole_block_bytes(dt, H * S);
  return std::optional<StoredExpert>(stored_of(gu, t[0].second.first(gu_bytes), t[1].second.first(gu_bytes), dt,
                                               t[2].second.first(d_bytes), H, S));
}

// Native experts of loaded MoE layers [start, start + count), each layer
// packed from the file's blocks with its shared expert. A model whose file
// holds shared experts for some layers only is refused: the forward takes
// them by layer.
Result<std::vector<ExpertLayer>> native_layers(const GgufFile& f, const ModelConfig& cfg, const LayerRange& range,
                                               bool merged, const ProgressHook& progress) {
  const uint64_t E = cfg.n_routed_experts, H = cfg.hidden_size, I = cfg.moe_intermediate_size;
  log::debug(log::kWeights, "Loading CPU experts from GGUF native ({} layers × {} experts)...", range.count, E);
  if (cfg.n_shared_experts > 0)
    log::debug(log::kWeights, "Loading shared experts from GGUF: n_shared={}, intermediate={}", cfg.n_shared_experts,
              cfg.n_shared_experts * I);
  std::vector<ExpertLayer> layers;
  uint64_t with_shared = 0;
  for (uint64_t i = 0; i < range.count; ++i) {
    const auto tl = std::chrono::steady_clock::now();
    const uint64_t L = cfg.first_k_dense_replace + range.start + i;
    std::vector<StoredExpert> experts;
    experts.reserve(E);
    if (merged) {
      TensorView t[3];
      for (int p = 0; p < 3; ++p) {
        auto r = tensor(f, gguf_expert_tensor(true, L, 0, p));
        if (!r) return std::unexpected(r.error());
        t[p] = *r;
      }
      if (auto c = one_gate_up_type(t[0], t[1]); !c) return std::unexpected(c.error());
      const GgmlType gu = t[0].first->ggml_type, dt = t[2].first->ggml_type;
      const uint64_t gu_bytes = ggml_whole_block_bytes(gu, H * I), d_bytes = ggml_whole_block_bytes(dt, H * I);
      if (i == 0)
        log::debug(log::kWeights, "GGUF expert layout: gate/up={} ({} bytes/expert), down={} ({} bytes/expert)",
                  ggml_type_name(gu), gu_bytes, ggml_type_name(dt), d_bytes);
      // Every run must be inside its tensor: a short merged tensor ends the load.
      for (int p = 0; p < 3; ++p) {
        const uint64_t per = p == 2 ? d_bytes : gu_bytes;
        if (t[p].second.size() / per < E || t[p].first->n_elements / (H * I) < E)
          return failf("Tensor '{}' holds {} bytes, {} experts need {}", t[p].first->name, t[p].second.size(), E,
                       static_cast<unsigned __int128>(per) * E);
      }
      for (uint64_t e = 0; e < E; ++e)
        experts.push_back(stored_of(gu, t[0].second.subspan(e * gu_bytes, gu_bytes),
                                    t[1].second.subspan(e * gu_bytes, gu_bytes), dt,
                                    t[2].second.subspan(e * d_bytes, d_bytes), H, I));
    } else {
      for (uint64_t e = 0; e < E; ++e) {
        TensorView t[3];
        for (int p = 0; p < 3; ++p) {
          auto r = tensor(f, gguf_expert_tensor(false, L, e, p));
          if (!r) return std::unexpected(r.error());
          t[p] = *r;
        }
        if (auto c = one_gate_up_type(t[0], t[1]); !c) return std::unexpected(c.error());
        for (int p = 0; p < 3; ++p)
          if (t[p].first->n_elements < H * I)
            return failf("Tensor '{}' has {} elements, config.json implies {}", t[p].first->name,
                         t[p].first->n_elements, H * I);
        const GgmlType gu = t[0].first->ggml_type, dt = t[2].first->ggml_type;
        const uint64_t gu_bytes = ggml_whole_block_bytes(gu, H * I), d_bytes = ggml_whole_block_bytes(dt, H * I);
        experts.push_back(stored_of(gu, t[0].second.first(gu_bytes), t[1].second.first(gu_bytes), dt,
                                    t[2].second.first(d_bytes), H, I));
      }
    }
    auto shared = native_shared(f, cfg, L);
    if (!shared) return std::unexpected(shared.error());
    if (*shared) ++with_shared;
    layers.push_back(pack_layer(E, [&](std::size_t e) { return experts[e]; }, *shared));
    if (auto r = f.mmap.check_intact("GGUF file"); !r) return std::unexpected(r.error());
    log::debug(log::kWeights, "GGUF layer {}: {} experts copied in {:.1f}s [{}/{}]", L, E,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - tl).count(), i + 1, range.count);
    if ((i + 1) % 5 == 0 || i + 1 == range.count)
      syscheck::log_memory_usage(fmt::format("[GGUF] after {}/{} layers", i + 1, range.count));
    if (!progress.report({"load", "gguf", i + 1, range.count, i + 1, range.count})) return fail(kCancelled);
  }
  if (with_shared > 0 && with_shared < range.count)
    return failf("GGUF file has shared expert tensors for {} of {} loaded layers: every layer or none must have them",
                 with_shared, range.count);
  if (cfg.n_shared_experts > 0) log::debug(log::kWeights, "Loaded {} shared expert layers from GGUF", with_shared);
  return layers;
}

}  // namespace

namespace {

// Why a GGUF load has no safetensors checkpoint to build the Marlin experts
// from, or nothing when the directory has one.
std::optional<std::string> no_checkpoint(const std::string& model_dir, bool config_from_metadata) {
  if (config_from_metadata)
    return fmt::format("{} holds no config.json (the configuration came from the GGUF file's metadata) and no "
                       "safetensors checkpoint to build them from",
                       model_dir);
  std::error_code ec;
  const fs::path index = fs::path(model_dir) / "model.safetensors.index.json";
  if (fs::symlink_status(index, ec).type() != fs::file_type::not_found) return std::nullopt;
  return fmt::format("{} holds no safetensors checkpoint ({} not found) to build them from", model_dir,
                     index.filename().string());
}

}  // namespace

Result<WeightStore> load_from_gguf(const LoadRequest& req) {
  const auto t0 = Clock::now();
  const std::function<double()> secs = [&] { return secs_since(t0); };
  const auto target = log::kWeights;
  TALVEK_CHECK(req.gguf_path.has_value(), "a GGUF load needs the file's path");
  const std::string& model_dir = req.model_dir;
  const std::string& gguf_path = *req.gguf_path;
  const unsigned cpu_bits = req.cpu_bits, gpu_bits = req.gpu_bits;
  // The configuration: the directory's config.json, or, when it has none (a
  // GGUF file alone), the file's own metadata.
  std::error_code ec;
  const bool from_metadata =
      fs::symlink_status(fs::path(model_dir) / "config.json", ec).type() == fs::file_type::not_found;
  if (from_metadata && !fs::is_directory(model_dir, ec))
    return failf("Model directory {} {}", model_dir,
                 fs::exists(model_dir, ec) ? "is not a directory" : "does not exist");
  std::optional<ModelConfigText> model;
  std::optional<LayerRange> range;
  if (!from_metadata) {
    auto m = read_model_config(model_dir);
    if (!m) return std::unexpected(m.error());
    model = *m;
    auto r = layer_range(model->config, req.start_layer, req.max_layers);
    if (!r) return std::unexpected(r.error());
    range = *r;
  }

  log::debug(target, "Opening GGUF: {}", gguf_path);
  auto opened = GgufFile::open(gguf_path);
  if (!opened) return std::unexpected(opened.error());
  std::optional<GgufFile> f = std::move(*opened);
  if (from_metadata) {
    auto g = model_config_from_gguf(*f, gguf_path);
    if (!g) return std::unexpected(g.error());
    log::info(target, "{} holds no config.json: the model's configuration from the metadata of {}: {}", model_dir,
              gguf_path, g->source);
    model = ModelConfigText{g->config, g->hash};
    auto r = layer_range(model->config, req.start_layer, req.max_layers);
    if (!r) return std::unexpected(r.error());
    range = *r;
  }
  const ModelConfig& cfg = model->config;
  log::debug(target, "GGUF loading: hidden={}, intermediate={}, experts={}, top-{}, layers={}, cpu_bits={}", cfg.hidden_size,
            cfg.moe_intermediate_size, cfg.n_routed_experts, cfg.num_experts_per_tok, cfg.num_hidden_layers, cpu_bits);
  // Expert biases belong to GPT-OSS's clamped SwiGLU: with no clamp in
  // config.json the experts' activation cannot be told.
  if (!(cfg.swiglu_limit > 0.0f))
    for (const std::string& name : f->tensor_names)
      if (name.ends_with("_exps.bias"))
        return failf("GGUF tensor {} is an expert bias (GPT-OSS's layout), but {}/config.json ({}) sets no "
                     "swiglu_limit: the experts' activation cannot be told. Set model_type \"gpt_oss\" (or "
                     "swiglu_limit) there",
                     name, model_dir, cfg.model_type.empty() ? "no model_type" : "model_type " + cfg.model_type);
  const bool merged = gguf_merged_experts(*f);
  log::debug(target, "GGUF expert format: {}", merged ? "merged (ffn_gate_exps)" : "per-expert (ffn_gate.E)");
  // Shapes, types and places of the loaded layers' tensors, from the
  // directory alone: a file that disagrees with config.json is refused before
  // anything is read from it or taken from a cache built out of it.
  if (auto c = check_gguf_expert_tensors(*f, cfg, range->start, range->count); !c) return std::unexpected(c.error());
  // The GGUF-derived cache belongs to config.json (or the metadata read in
  // its place) and to this GGUF file: a cache built from another file (say,
  // another quantization) is rebuilt.
  const uint64_t cache_hash = f->fingerprint(model->hash);

  WeightStore store;
  store.config = cfg;
  store.cpu_num_bits = static_cast<uint8_t>(cpu_bits);
  store.gpu_num_bits = static_cast<uint8_t>(gpu_bits);
  BuiltExperts kept;
  kept.start = range->start;
  kept.count = range->count;
  std::vector<FileId> invalid;
  // Without a safetensors checkpoint there is nothing to build Marlin experts
  // from: the CPU experts load all the same, and the exports say why.
  const std::optional<std::string> missing = req.marlin ? no_checkpoint(model_dir, from_metadata) : std::nullopt;
  MarlinSide marlin;
  if (missing) {
    log::warn(target, "Marlin experts skipped: {} — GPU prefill will not be available", *missing);
    marlin.group_size = req.group_size;
    store.no_marlin_reason = *missing;
  } else {
    CacheSources shards = CacheSources::shards(model_dir, cfg, range->total);
    auto side = load_marlin_side(req, *model, *range, 0, kept, invalid, shards, secs);
    if (!side) return std::unexpected(side.error());
    marlin = std::move(*side);
    if (!req.marlin) store.no_marlin_reason = kMarlinOff;
  }
  store.experts_gpu = std::move(marlin.experts);
  // Without a Marlin cache to take it from, the group size is the requested
  // one fitted to the model's dimensions, as a CPU cache build fits it.
  const uint64_t gs = store.experts_gpu
                          ? marlin.group_size
                          : adjust_group_size(marlin.group_size, cfg.hidden_size, cfg.moe_intermediate_size);
  store.group_size = gs;

  bool native = req.gguf_native;
  if (!native) {
    const std::string path = cache_path_gguf_avx2(req.caches(), gs, req.quantizer);
    CacheRead read{path, cfg, gs, range->total, cache_hash, range->start, range->count, 0, req.progress,
                   req.quantizer};
    CacheSources gguf_source = CacheSources::gguf(gguf_path, f->data_offset);
    auto take = [&](GgufCpuCache&& c) { store.experts_cpu = std::move(c.layers); };
    bool loaded = false;
    if (fs::exists(path, ec)) {
      auto sidecar = gguf_source.check(path);
      read.sidecar = sidecar && *sidecar ? &**sidecar : nullptr;
      auto c = sidecar ? load_gguf_cpu_cache(read) : Result<GgufCpuCache>(std::unexpected(sidecar.error()));
      read.sidecar = nullptr;
      if (c) {
        log::debug(target, "Loaded GGUF→AVX2 CPU cache in {:.1f}s: w13=INT{}, w2=INT{}, {} layers", secs(), c->w13_bits,
                  c->w2_bits, range->count);
        if (!*sidecar)
          gguf_source.add_missing_sidecar(path, gguf_cache_layout(cfg, gs, c->w13_bits, c->w2_bits, range->total),
                                          req.progress);
        take(std::move(*c));
        loaded = true;
      } else if (c.error() == kCancelled) {
        return fail(kCancelled);
      } else {
        log::warn(target, "GGUF AVX2 cache invalid: {}", c.error());
        if (auto id = FileId::of(path)) invalid.push_back(*id);
      }
    }
    if (!loaded) {
      log::info(target, "No GGUF→AVX2 cache found, building from GGUF...");
      if (auto b = build_gguf_cpu_cache_locked(
              {gguf_path, cfg, gs, range->total, path, cache_hash, invalid, req.progress, req.quantizer});
          !b)
        return std::unexpected(b.error());
      auto c = load_gguf_cpu_cache(read);
      if (c) {
        log::debug(target, "Loaded GGUF→AVX2 cache after build in {:.1f}s: w13=INT{}, w2=INT{}", secs(), c->w13_bits,
                  c->w2_bits);
        take(std::move(*c));
      } else if (c.error() == kCancelled) {
        return fail(kCancelled);
      } else {
        log::warn(target, "Failed to load built GGUF AVX2 cache: {}", c.error());
        native = true;
      }
    }
  } else {
    log::debug(target, "GGUF native mode — bypassing AVX2 cache, loading raw GGUF blocks");
  }
  if (native) {
    auto layers = native_layers(*f, cfg, *range, merged, req.progress);
    if (!layers) return std::unexpected(layers.error());
    store.experts_cpu = std::move(*layers);
  }
  log::debug(target, "GGUF loading done ({}) in {:.1f}s: {} MoE layers, GPU={}", native ? "native" : "AVX2", secs(),
            range->count, store.experts_gpu ? "Marlin" : "none");
  f->drop_pages();
  f.reset();
  return store;
}

}  // namespace talvek
