#include "engine/engine.hpp"

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "compute/moe_forward.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "formats/safetensors.hpp"
#include "platform/syscheck.hpp"
#include "weights/expert_loading.hpp"
#include "weights/marlin.hpp"
#include "weights/quantize.hpp"

namespace talvek {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkerThreadName = "talvek-moe-work";  // the OS keeps 15 characters

void memory_report(std::string_view label) {
  syscheck::log_memory_usage(fmt::format("{} {}", log::kDiagTag, label));
}

template <class T>
std::string opt_text(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("None");
}

// Estimated GB of the CPU experts a load will hold; nullopt when config.json
// cannot be read (the store loader reports that itself).
std::optional<double> estimate_model_gb(const LoadArgs& a, unsigned cpu_bits) {
  auto text = read_file_text((fs::path(a.model_dir) / "config.json").string());
  if (!text) return std::nullopt;
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  auto cfg = ModelConfig::from_json(root);
  if (!cfg) return std::nullopt;
  const uint64_t moe_layers =
      cfg->num_hidden_layers >= cfg->first_k_dense_replace ? cfg->num_hidden_layers - cfg->first_k_dense_replace : 0;
  uint64_t remaining = moe_layers;
  if (a.start_layer) remaining = *a.start_layer >= moe_layers ? 0 : moe_layers - *a.start_layer;
  const uint64_t layers = a.max_layers ? std::min(remaining, *a.max_layers) : remaining;
  const double h = static_cast<double>(cfg->hidden_size), i = static_cast<double>(cfg->moe_intermediate_size);
  const double gs = static_cast<double>(a.group_size.value_or(128));
  const double per_expert = cpu_bits == 4 ? 3.0 * (2.0 * h * i / gs + h * i / 2.0) : 3.0 * (2.0 * h * i / gs + h * i);
  return static_cast<double>(cfg->n_routed_experts) * static_cast<double>(layers) * per_expert / 1e9;
}

// Expert biases of clamped-SwiGLU models, attached to every layer that has
// them. Problems with the index or a tensor only cost that layer its biases.
void attach_biases(WeightStore& store, const std::string& model_dir, uint64_t start_layer) {
  const auto T = log::kWeights;
  auto text = read_file_text((fs::path(model_dir) / "model.safetensors.index.json").string());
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
  const uint64_t layers = std::max(store.experts_cpu.size(), store.experts_gpu.size());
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
    for (auto* list : {&store.experts_cpu, &store.experts_gpu}) {
      if (l >= list->size() || (*list)[l].empty()) continue;
      auto& experts = (*list)[l];
      TALVEK_CHECK(experts.size() <= E, "layer {} holds {} experts, more than n_routed_experts={}", L, experts.size(), E);
      for (uint64_t e = 0; e < experts.size(); ++e) {
        experts[e].gate_bias = b.gate[e];
        experts[e].up_bias = b.up[e];
        experts[e].down_bias = b.down[e];
      }
    }
    ++attached;
  }
  if (attached > 0) log::info(T, "Attached expert biases for {} MoE layers", attached);
}

// The CPU-layout experts' arrays with the node each expert is placed on
// (Marlin copies stay where they are).
std::vector<numa::ExpertPages> numa_pages(const WeightStore& store, const numa::NumaExpertMap& map) {
  std::vector<numa::ExpertPages> out;
  for (std::size_t l = 0; l < store.experts_cpu.size(); ++l)
    for (std::size_t e = 0; e < store.experts_cpu[l].size(); ++e) {
      TALVEK_CHECK_INDEX(l, map.expert_node.size());
      TALVEK_CHECK_INDEX(e, map.expert_node[l].size());
      const auto& x = store.experts_cpu[l][e];
      out.push_back({map.expert_node[l][e],
                     {{x.w13_packed.data(), x.w13_packed.size() * 4},
                      {x.w13_scales.data(), x.w13_scales.size() * 2},
                      {x.w2_packed.data(), x.w2_packed.size() * 4},
                      {x.w2_scales.data(), x.w2_scales.size() * 2}}});
    }
  return out;
}

}  // namespace

// The scratch of one set of forward paths (the synchronous ones, or the
// worker's): a main scratch, one per top-k slot, and the shared expert's.
Engine::ScratchSet Engine::make_scratch_set(const WeightStore& store, bool with_shared) {
  const ModelConfig& cfg = store.config;
  const uint64_t h = cfg.hidden_size, i = cfg.moe_intermediate_size, k = cfg.num_experts_per_tok, gs = store.group_size;
  const uint64_t si = cfg.n_shared_experts * i;
  ScratchSet s;
  s.main = ExpertScratch::create(h, i, gs);
  for (uint64_t j = 0; j < k; ++j) s.pool.push_back(ExpertScratch::create(h, i, gs));
  if (with_shared && cfg.n_shared_experts > 0) s.shared = ExpertScratch::create(h, si, gs);
  if (!store.experts_gguf.empty()) {
    s.gguf_main = GgufScratch::create(h, i);
    for (uint64_t j = 0; j < k; ++j) s.gguf_pool.push_back(GgufScratch::create(h, i));
    if (with_shared && cfg.n_shared_experts > 0) s.gguf_shared = GgufScratch::create(h, si);
  }
  s.ids.reserve(std::max<uint64_t>(k, kMaxTopk));
  s.weights.reserve(std::max<uint64_t>(k, kMaxTopk));
  return s;
}

Engine::Engine(bool parallel, std::optional<uint64_t> num_threads, bool skip_shared_experts)
    : parallel_(parallel), skip_shared_experts_(skip_shared_experts) {
  if (num_threads) {
    pool::request_threads(*num_threads);
    log::info(log::kMoe, "Thread pool: {} threads requested", *num_threads);
  }
  if (skip_shared_experts) log::info(log::kMoe, "Shared expert computation disabled (handled by host framework)");
}

Engine::~Engine() { stop_worker(); }

void Engine::stop_worker() {
  work_tx_.reset();
  // A worker blocked delivering an unclaimed result wakes up once the result
  // channel is closed, so the join below cannot wait forever.
  if (result_rx_) {
    std::lock_guard lock(result_mu_->mu);
    result_rx_->close();
    result_rx_.reset();
  }
  if (handle_mu_ && worker_handle_) {
    std::lock_guard lock(handle_mu_->mu);
    if (worker_handle_->joinable()) {
      if (!handle_mu_->poisoned)
        worker_handle_->join();
      else
        worker_handle_->detach();
    }
  }
  worker_handle_.reset();
}

ApiResult<const WeightStore*> Engine::loaded() const {
  if (!store_) return runtime_error("Model not loaded");
  return store_.get();
}

#define TALVEK_ACCESSOR(name, type, expr)           \
  ApiResult<type> Engine::name() const {            \
    auto s = loaded();                              \
    if (!s) return std::unexpected(s.error());      \
    const WeightStore& st = **s;                    \
    (void)st;                                       \
    return static_cast<type>(expr);                 \
  }

TALVEK_ACCESSOR(num_moe_layers, uint64_t, st.num_moe_layers())
TALVEK_ACCESSOR(cpu_num_bits, uint64_t, st.cpu_num_bits)
TALVEK_ACCESSOR(gpu_num_bits, uint64_t, st.gpu_num_bits)
TALVEK_ACCESSOR(hidden_size, uint64_t, st.config.hidden_size)
TALVEK_ACCESSOR(num_experts, uint64_t, st.config.n_routed_experts)
TALVEK_ACCESSOR(top_k, uint64_t, st.config.num_experts_per_tok)
TALVEK_ACCESSOR(is_marlin_format, bool, !st.experts_gpu.empty())
TALVEK_ACCESSOR(has_unified, bool, !st.experts_cpu.empty() || !st.experts_gpu.empty())
TALVEK_ACCESSOR(has_gguf, bool, !st.experts_gguf.empty())
TALVEK_ACCESSOR(group_size, uint64_t, st.group_size)
TALVEK_ACCESSOR(intermediate_size, uint64_t, st.config.moe_intermediate_size)
TALVEK_ACCESSOR(marlin_w2_padded_n, uint64_t,
                talvek::marlin_w2_padded_n(st.config.hidden_size, st.config.moe_intermediate_size))
#undef TALVEK_ACCESSOR

ApiResult<void> Engine::load(const LoadArgs& a) {
  if (!vector_kernels_active())
    return runtime_error(fmt::format(
        "Talvek's kernels need AVX2 and FMA, which {} (integer kernels: scalar); nothing was loaded",
        isa_detected(Isa::Avx2) ? "TALVEK_SIMD=scalar turned off" : "this processor lacks"));
  const uint64_t cpu_bits = a.cpu_num_bits ? *a.cpu_num_bits : a.num_bits ? *a.num_bits : 4;
  const uint64_t gpu_bits = a.gpu_num_bits.value_or(4);
  if (cpu_bits != 4 && cpu_bits != 8) return value_error(fmt::format("cpu_num_bits must be 4 or 8, got {}", cpu_bits));
  if (gpu_bits != 4 && gpu_bits != 8)
    return value_error(fmt::format("gpu_num_bits must be 4 or 8 (Marlin), got {}", gpu_bits));
  if (a.group_size)
    if (auto e = group_size_error(*a.group_size, static_cast<unsigned>(cpu_bits))) return value_error(*e);

  log::diag(log::kMoe, "load() called: model_dir={}, start_layer={}, max_layers={}, cpu_bits={}, gpu_bits={}, gguf={}",
            a.model_dir, opt_text(a.start_layer), opt_text(a.max_layers), cpu_bits, gpu_bits,
            a.gguf_path ? fmt::format("\"{}\"", *a.gguf_path) : std::string("None"));
  memory_report("load() entry");

  if (auto gb = estimate_model_gb(a, static_cast<unsigned>(cpu_bits))) syscheck::run_startup_checks(*gb);

  Result<WeightStore> loaded_store;
  if (a.gguf_path) {
    log::diag(log::kMoe, "Loading CPU experts from GGUF: {} (native={})", *a.gguf_path, a.gguf_native);
    memory_report("before load_from_gguf");
    loaded_store = WeightStore::load_from_gguf(a.model_dir, *a.gguf_path, a.group_size.value_or(128), a.max_layers,
                                               a.start_layer, static_cast<unsigned>(cpu_bits),
                                               static_cast<unsigned>(gpu_bits), a.gguf_native, a.progress);
    if (!loaded_store) return runtime_error(loaded_store.error());
    log::diag(log::kMoe, "WeightStore::load_from_gguf completed OK");
    memory_report("after load_from_gguf");
  } else {
    log::diag(log::kMoe, "Calling WeightStore::load_from_hf (cpu_bits={}, gpu_bits={})...", cpu_bits, gpu_bits);
    memory_report("before load_from_hf");
    loaded_store = WeightStore::load_from_hf(a.model_dir, a.group_size.value_or(128), a.max_layers, a.start_layer,
                                             static_cast<unsigned>(cpu_bits), static_cast<unsigned>(gpu_bits),
                                             a.progress);
    if (!loaded_store) return runtime_error(loaded_store.error());
    log::diag(log::kMoe, "WeightStore::load_from_hf completed OK");
    memory_report("after load_from_hf");
  }
  WeightStore store = std::move(*loaded_store);

  const ModelConfig& cfg = store.config;
  const uint64_t h = cfg.hidden_size;
  if (cfg.n_shared_experts > 0)
    log::info(log::kMoe, "Shared expert scratch: intermediate_size={}, routed_scaling_factor={}",
              cfg.n_shared_experts * cfg.moe_intermediate_size, cfg.routed_scaling_factor);
  ScratchSet scratch = make_scratch_set(store, true);
  if (scratch.gguf_main) log::diag(log::kMoe, "GGUF scratch pools allocated (native GGUF path)");
  log::diag(log::kMoe, "Scratch pools allocated, detecting NUMA...");
  memory_report("after scratch alloc");

  std::optional<numa::NumaExpertMap> numa_map;
  const auto topo = numa::detect();
  if (topo.num_nodes > 1) {
    const uint64_t layers = store.num_moe_layers();
    const uint64_t per_layer = layers > 0 ? cfg.n_routed_experts : 0;
    numa_map = numa::NumaExpertMap::create(layers, per_layer, topo.num_nodes);
    uint64_t migrated = 0;
    if (!store.experts_cpu.empty() || !store.experts_gpu.empty())
      migrated = numa::migrate_experts(numa_pages(store, *numa_map)).migrated;
    log::info(log::kMoe, "NUMA: {} nodes, migrated {}/{} experts", topo.num_nodes, migrated, layers * per_layer);
  } else {
    log::info(log::kMoe, "NUMA: single node, no migration needed");
  }

  if (cfg.swiglu_limit > 0.0f) attach_biases(store, a.model_dir, a.start_layer.value_or(0));

  // Worker handover: the only point where the old model's worker stops.
  auto shared_store = std::make_shared<const WeightStore>(std::move(store));
  stop_worker();
  auto [work_tx, work_rx] = Channel<MoeWork>::bounded(1);
  auto [result_tx, result_rx] = Channel<WorkResult>::bounded(1);
  std::thread worker;
  try {
    worker = std::thread(&Engine::worker_main, shared_store, std::move(work_rx), std::move(result_tx), parallel_,
                         skip_shared_experts_, numa_map);
  } catch (const std::system_error& e) {
    return runtime_error(fmt::format("Failed to spawn worker: {}", e.what()));
  }
  // Named from here so that the name is in place when load returns.
  pthread_setname_np(worker.native_handle(), kWorkerThreadName);
  log::diag(log::kMoe, "Async MoE worker thread started");
  memory_report("after worker spawn");

  output_buf_.assign(h, 0.0f);
  sync_ = std::move(scratch);
  numa_map_ = std::move(numa_map);
  work_tx_ = std::move(work_tx);
  result_mu_ = std::make_unique<GuardedMutex>();
  result_rx_ = std::move(result_rx);
  handle_mu_ = std::make_unique<GuardedMutex>();
  worker_handle_ = std::move(worker);
  outstanding_ = 0;
  store_ = std::move(shared_store);
  return {};
}

void serve_jobs(Channel<MoeWork>::Receiver& work_rx, Channel<WorkResult>::Sender& result_tx,
                const std::function<std::vector<uint16_t>(const MoeWork&)>& run) {
  while (auto job = work_rx.recv()) {
    WorkResult result;
    try {
      result = run(*job);
    } catch (const InternalError& e) {
      result = std::unexpected(ApiError{ApiError::Kind::Internal, e.what()});
    } catch (const std::exception& e) {
      result = std::unexpected(ApiError::runtime(fmt::format("MoE worker job failed: {}", e.what())));
    }
    if (!result) log::error(log::kMoe, "MoE worker job failed: {}", result.error().msg);
    if (!result_tx.send(std::move(result))) break;
  }
}

void Engine::worker_main(std::shared_ptr<const WeightStore> store, Channel<MoeWork>::Receiver work_rx,
                         Channel<WorkResult>::Sender result_tx, bool parallel, bool skip_shared,
                         std::optional<numa::NumaExpertMap> numa) {
  // Allocated here rather than by load: the worker's scratch is its own. If
  // that fails, every job reports the failure instead of the worker vanishing.
  std::optional<ScratchSet> scratch;
  std::vector<float> output;
  std::string setup_error;
  try {
    scratch = make_scratch_set(*store, !skip_shared);
    output.assign(store->config.hidden_size, 0.0f);
  } catch (const std::exception& e) {
    setup_error = e.what();
  }
  serve_jobs(work_rx, result_tx, [&](const MoeWork& job) {
    if (!scratch) throw std::runtime_error(fmt::format("worker scratch could not be allocated: {}", setup_error));
    log::trace(log::kMoe, "worker: {} tokens on layer {}", job.batch_size, job.moe_layer_idx);
    std::vector<uint16_t> out(job.batch_size * store->config.hidden_size, 0);
    forward_tokens(*store, job.moe_layer_idx, job.activation.data(), job.topk_ids.data(), job.topk_weights.data(),
                   job.batch_size, job.topk, out.data(), *scratch, true, output, parallel, numa ? &*numa : nullptr);
    return out;
  });
}

void Engine::forward_tokens(const WeightStore& store, uint64_t layer, const uint16_t* act, const int32_t* ids,
                            const float* weights, uint64_t batch, uint64_t topk, uint16_t* out, ScratchSet& scratch,
                            bool with_shared, std::vector<float>& out_buf, bool parallel,
                            const numa::NumaExpertMap* numa) {
  // A native GGUF store without its scratch leaves every row zero.
  if (!store.experts_gguf.empty() && !scratch.gguf_main) return;
  const uint64_t h = store.config.hidden_size;
  if (batch >= 2 && store.experts_gguf.empty() && !store.experts_cpu.empty()) {
    // Each distinct expert read once for the whole batch.
    if (scratch.batch_out.size() < batch * h) scratch.batch_out.resize(batch * h);
    const std::span<float> rows(scratch.batch_out.data(), batch * h);
    moe_forward_batched(store, layer, batch, topk, std::span(act, batch * h), std::span(ids, batch * topk),
                        std::span(weights, batch * topk), rows, scratch.batch, with_shared && scratch.shared.has_value(),
                        parallel, numa);
    for (uint64_t j = 0; j < batch * h; ++j) out[j] = f32_to_bf16(rows[j]);
    return;
  }
  for (uint64_t t = 0; t < batch; ++t) {
    scratch.ids.clear();
    scratch.weights.clear();
    for (uint64_t j = 0; j < topk; ++j) {
      const int32_t id = ids[t * topk + j];
      if (id < 0) continue;
      scratch.ids.push_back(static_cast<uint64_t>(id));
      scratch.weights.push_back(weights[t * topk + j]);
    }
    if (scratch.ids.empty()) continue;
    std::fill(out_buf.begin(), out_buf.end(), 0.0f);
    dispatch(store, layer, std::span(act + t * h, h), scratch.ids, scratch.weights, out_buf, scratch, with_shared,
             parallel, numa);
    for (uint64_t j = 0; j < h; ++j) out[t * h + j] = f32_to_bf16(out_buf[j]);
  }
}

void Engine::dispatch(const WeightStore& store, uint64_t layer, std::span<const uint16_t> hidden,
                      std::span<const uint64_t> ids, std::span<const float> weights, std::span<float> output,
                      ScratchSet& s, bool with_shared, bool parallel, const numa::NumaExpertMap* numa) {
  if (!store.experts_gguf.empty()) {
    TALVEK_CHECK(s.gguf_main.has_value(), "GGUF scratch not initialized");
    moe_forward_gguf(store, layer, hidden, ids, weights, output, *s.gguf_main, s.gguf_pool,
                     with_shared && s.gguf_shared ? &*s.gguf_shared : nullptr, parallel, numa);
    return;
  }
  if (store.experts_cpu.empty()) {
    if (store.experts_gpu.empty()) internal_error("No experts loaded for the layer forward");
    // Marlin bytes are not a CPU layout; callers refuse this case first.
    internal_error("CPU experts not loaded");
  }
  moe_forward_unified(store, layer, hidden, ids, weights, output, *s.main, s.pool,
                      with_shared && s.shared ? &*s.shared : nullptr, parallel, numa);
}

ApiResult<void> check_cpu_experts(const WeightStore& store) {
  if (store.experts_gguf.empty() && store.experts_cpu.empty() && !store.experts_gpu.empty())
    return runtime_error("CPU experts not loaded");
  return {};
}

}  // namespace talvek
