/*
 * Implements the engine's lifecycle: `load` checks its arguments, builds a `WeightStore` from a
 * GGUF file or a Hugging Face checkpoint, allocates the synchronous scratch, spreads the CPU
 * experts over NUMA nodes and attaches biases, and only then replaces the previous model's worker
 * thread and state. The worker owns its own scratch and expert counts, takes `MoeWork` jobs from a
 * one-slot channel and answers each through `serve_jobs` on a second one-slot channel. The store
 * is shared between the engine and the worker, and whichever drops it last frees it and hands the
 * heap back to the system. `expert_counts` adds the synchronous and worker counters and subtracts
 * a baseline, which `reset_expert_counts` moves forward.
 */
#include "engine/engine.hpp"

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/timing.hpp"
#include "formats/safetensors.hpp"
#include "platform/stream_tuning.hpp"
#include "platform/syscheck.hpp"
#include "weights/load.hpp"
#include "weights/marlin.hpp"
#include "weights/quantize.hpp"

namespace talvek {

namespace fs = std::filesystem;

namespace {

// The name is exactly 15 characters, so the thread name is not cut short.
constexpr const char* kWorkerThreadName = "talvek-moe-work";  // the OS keeps 15 characters

void memory_report(std::string_view label) {
  // The diagnostic tag is prepended so that memory lines read like the other diagnostic lines of a
  // load.
  syscheck::log_memory_usage(fmt::format("{} {}", log::kDiagTag, label));
}

template <class T>
std::string opt_text(const std::optional<T>& v) {
  // An absent value prints as "None", the way the load's diag line shows every unset argument.
  return v ? fmt::format("{}", *v) : std::string("None");
}

// config.json as the store loaders will read it. A value no model can have
// (missing, not an integer, out of range, inconsistent) is the caller's
// mistake: ValueError, before anything is allocated. A file that cannot be
// read or parsed gives nothing here; the store loader reports it.
ApiResult<std::optional<ModelConfig>> precheck_config(const std::string& model_dir) {
  auto text = read_file_text((fs::path(model_dir) / "config.json").string());
  // An empty optional (an unreadable file) makes `load` skip the startup memory check, not fail.
  if (!text) return std::optional<ModelConfig>();
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::optional<ModelConfig>();
  }
  auto cfg = ModelConfig::from_json(root);
  // A config that parses but holds impossible values becomes a ValueError here, before any store
  // or scratch is allocated.
  if (!cfg) return value_error(fmt::format("Failed to extract MoE config: {}", cfg.error()));
  return std::optional<ModelConfig>(*cfg);
}

// Estimated GB of the CPU experts a load will hold.
double estimate_model_gb(const ModelConfig& cfg, const LoadArgs& a, unsigned cpu_bits) {
  // The first `first_k_dense_replace` layers are dense and hold no experts; the guard keeps the
  // subtraction from wrapping. For example, 61 layers with 3 dense ones gives 58; with start_layer
  // 50 that leaves 8, and max_layers 4 gives 4.
  const uint64_t moe_layers =
      cfg.num_hidden_layers >= cfg.first_k_dense_replace ? cfg.num_hidden_layers - cfg.first_k_dense_replace : 0;
  uint64_t remaining = moe_layers;
  if (a.start_layer) remaining = *a.start_layer >= moe_layers ? 0 : moe_layers - *a.start_layer;
  const uint64_t layers = a.max_layers ? std::min(remaining, *a.max_layers) : remaining;
  const double h = static_cast<double>(cfg.hidden_size), i = static_cast<double>(cfg.moe_intermediate_size);
  const double gs = static_cast<double>(a.group_size.value_or(128));
  // Each of the three matrices has h*i weights plus one 2-byte scale per gs weights; INT4 stores
  // half a byte per weight and INT8 one byte. With h=7168, i=2048, gs=128: 229,376 scale bytes +
  // 7,340,032 INT4 bytes per matrix, about 22.7 MB per expert.
  const double per_expert = cpu_bits == 4 ? 3.0 * (2.0 * h * i / gs + h * i / 2.0) : 3.0 * (2.0 * h * i / gs + h * i);
  // Decimal gigabytes: routed experts times loaded MoE layers times the per-expert bytes; shared
  // experts are not counted.
  return static_cast<double>(cfg.n_routed_experts) * static_cast<double>(layers) * per_expert / 1e9;
}

// The CPU experts' matrices with the node each expert is placed on (Marlin
// records stay where they are).
std::vector<numa::ExpertPages> numa_pages(const WeightStore& store, const numa::NumaExpertMap& map) {
  // Entries are layer-major, with experts in order within a layer; the index checks stop a map
  // smaller than the store from being read out of bounds.
  std::vector<numa::ExpertPages> out;
  for (std::size_t l = 0; l < store.experts_cpu.size(); ++l)
    for (std::size_t e = 0; e < store.experts_cpu[l].size(); ++e) {
      TALVEK_CHECK_INDEX(l, map.expert_node.size());
      TALVEK_CHECK_INDEX(e, map.expert_node[l].size());
      const Expert& x = store.experts_cpu[l].experts[e];
      // Each entry pairs the target node with the byte spans of the expert's w13 and w2 so that
      // both can be moved together.
      out.push_back({map.expert_node[l][e],
                     {{x.w13.bytes.data(), x.w13.bytes.size()}, {x.w2.bytes.data(), x.w2.bytes.size()}}});
    }
  return out;
}

}  // namespace

ApiResult<void> check_num_threads(uint64_t n) {
  if (n > pool::kMaxThreads)
    return value_error(fmt::format("num_threads must be at most {}, got {}", pool::kMaxThreads, n));
  return {};
}

Engine::Engine(bool parallel, std::optional<uint64_t> num_threads, bool skip_shared_experts)
    : parallel_(parallel), skip_shared_experts_(skip_shared_experts) {
  if (num_threads) {
    TALVEK_CHECK(*num_threads <= pool::kMaxThreads, "num_threads {} past the limit {}", *num_threads,
                 pool::kMaxThreads);
    log::info(log::kMoe, "Thread pool: {} threads requested", *num_threads);
    // The warning is given only when the pool refuses the request and the refused count is neither
    // 0 nor the size the pool already has.
    if (!pool::request_threads(*num_threads) && *num_threads != 0 && *num_threads != pool::num_threads()) {
      thread_note_ = fmt::format(
          "num_threads={} cannot take effect: the process's thread pool was sized before (threads: {}) and is "
          "sized once per process; pass num_threads to the first engine, before any parallel work",
          *num_threads, pool::num_threads());
      log::warn(log::kMoe, "{}", *thread_note_);
    }
  }
  if (skip_shared_experts) log::info(log::kMoe, "Shared expert computation disabled (handled by host framework)");
}

Engine::~Engine() { stop_worker(); }

void Engine::stop_worker() {
  // Dropping the sender closes the work channel, so the worker's receive loop ends once it has
  // finished the job it holds.
  work_tx_.reset();
  // A worker blocked delivering an unclaimed result wakes up once the result
  // channel is closed, so the join below cannot wait forever.
  if (result_rx_) {
    // The lock keeps this close from running while another holder of the receiving end is using
    // it.
    std::lock_guard lock(*result_mu_);
    result_rx_->close();
    result_rx_.reset();
  }
  // The mutex is null before the first load and after `shutdown`, so the join is attempted only
  // when a worker was started.
  if (handle_mu_ && worker_handle_) {
    std::lock_guard lock(*handle_mu_);
    if (worker_handle_->joinable()) worker_handle_->join();
  }
  worker_handle_.reset();
}

void Engine::shutdown() {
  // The worker is stopped before anything else is released; the store is reset last, so its
  // deleter (and heap release) runs after the scratch and routing buffers are gone, if the engine
  // is its last holder.
  stop_worker();
  work_tx_.reset();
  result_rx_.reset();
  result_mu_.reset();
  handle_mu_.reset();
  outstanding_ = 0;
  sync_ = LayerScratch{};
  output_buf_ = {};
  sync_counts_ = ExpertCounts{};
  worker_counts_.reset();
  counts_baseline_ = {};
  numa_map_.reset();
  teams_.reset();
  routing_config_.reset();
  routing_ = {};
  router_logits_ = {};
  router_scores_ = {};
  store_.reset();
}

ApiResult<const WeightStore*> Engine::loaded() const {
  if (!store_) return runtime_error("Model not loaded");
  return store_.get();
}

// Each accessor fails with the same "Model not loaded" error when no store is loaded; otherwise it
// evaluates `expr` against the store `st` and casts it to the declared type.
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
TALVEK_ACCESSOR(is_marlin_format, bool, st.experts_gpu.has_value())
TALVEK_ACCESSOR(has_unified, bool, !st.experts_cpu.empty() || st.experts_gpu.has_value())
TALVEK_ACCESSOR(has_gguf, bool, st.native_gguf())
TALVEK_ACCESSOR(has_shared_experts, bool, st.config.n_shared_experts > 0 && st.num_moe_layers() > 0 && st.has_shared())
TALVEK_ACCESSOR(group_size, uint64_t, st.group_size)
TALVEK_ACCESSOR(intermediate_size, uint64_t, st.config.moe_intermediate_size)
TALVEK_ACCESSOR(marlin_w2_padded_n, uint64_t,
                talvek::marlin_w2_padded_n(st.config.hidden_size, st.config.moe_intermediate_size))
#undef TALVEK_ACCESSOR

namespace {

// The one info line of a load: what it loaded, from where, how long it took
// and what it holds in memory.
void log_load_summary(const WeightStore& s, const LoadArgs& a, double secs) {
  const ModelConfig& cfg = s.config;
  std::size_t cpu_bytes = 0;
  // The in-memory figure counts only the CPU expert layers' memory, not the Marlin records or
  // scratch.
  for (const ExpertLayer& l : s.experts_cpu) cpu_bytes += l.memory.size();
  const std::string from =
      a.gguf_path ? fmt::format("{} (CPU experts from {})", a.model_dir, *a.gguf_path) : a.model_dir;
  const std::string cpu = s.native_gguf() ? std::string("GGUF blocks held natively")
                                          : fmt::format("INT{} g{}", s.cpu_num_bits, s.group_size);
  // Without Marlin experts and with an empty reason, plain "no Marlin experts" is shown; with a
  // reason, the text says whether marlin was left on (no safetensors checkpoint) or turned off.
  const std::string marlin =
      s.experts_gpu ? fmt::format("Marlin INT{} experts read from their cache file", s.gpu_num_bits)
                    : s.no_marlin_reason.empty() ? std::string("no Marlin experts")
                    : a.marlin                   ? std::string("no Marlin experts (no safetensors checkpoint)")
                                                 : std::string("no Marlin experts (marlin=False)");
  log::info(log::kMoe,
            "Loaded {} in {:.1f}s: {} MoE layers x {} experts{}, CPU experts {} ({:.2f} GB in memory), {}; process "
            "RSS {:.2f} GiB",
            from, secs, s.num_moe_layers(), cfg.n_routed_experts, s.has_shared() ? " + shared" : "", cpu,
            static_cast<double>(cpu_bytes) / 1e9, marlin, syscheck::process_rss_gib());
}

}  // namespace

ApiResult<void> Engine::load(const LoadArgs& a) {
  const auto t0 = Clock::now();
  // The refusal comes before any file is read; the message tells an AVX2 processor with the scalar
  // override apart from one that lacks the instructions.
  if (!vector_kernels_active())
    return runtime_error(fmt::format(
        "Talvek's kernels need AVX2 and FMA, which {} (integer kernels: scalar); nothing was loaded",
        isa_detected(Isa::Avx2) ? "TALVEK_SIMD=scalar turned off" : "this processor lacks"));
  // cpu_num_bits wins over num_bits, which wins over the default of 4; gpu_num_bits never falls
  // back to num_bits.
  const uint64_t cpu_bits = a.cpu_num_bits ? *a.cpu_num_bits : a.num_bits ? *a.num_bits : 4;
  const uint64_t gpu_bits = a.gpu_num_bits.value_or(4);
  if (cpu_bits != 4 && cpu_bits != 8) return value_error(fmt::format("cpu_num_bits must be 4 or 8, got {}", cpu_bits));
  if (gpu_bits != 4 && gpu_bits != 8)
    return value_error(fmt::format("gpu_num_bits must be 4 or 8 (Marlin), got {}", gpu_bits));
  // The group size is checked against the CPU bit width, because the valid sizes depend on it.
  if (a.group_size)
    if (auto e = group_size_error(*a.group_size, static_cast<unsigned>(cpu_bits))) return value_error(*e);
  const auto quantizer = parse_quantizer(a.quantizer.value_or("absmax"));
  if (!quantizer) return value_error(fmt::format("quantizer must be 'absmax' or 'mse', got '{}'", *a.quantizer));

  log::diag(log::kMoe, "load() called: model_dir={}, start_layer={}, max_layers={}, cpu_bits={}, gpu_bits={}, gguf={}",
            a.model_dir, opt_text(a.start_layer), opt_text(a.max_layers), cpu_bits, gpu_bits,
            a.gguf_path ? fmt::format("\"{}\"", *a.gguf_path) : std::string("None"));
  memory_report("load() entry");

  auto cfg_checked = precheck_config(a.model_dir);
  if (!cfg_checked) return std::unexpected(cfg_checked.error());
  // The memory check runs only when config.json could be read, using the estimate for the
  // requested layer range.
  if (*cfg_checked)
    syscheck::run_startup_checks(estimate_model_gb(**cfg_checked, a, static_cast<unsigned>(cpu_bits)), log::Level::Debug);
  const StreamChoice stream = choose_stream_params();
  // Stream parameters are set before the store is built.
  set_stream_params(stream.params);
  log::debug(log::kSyscheck, "Stream parameters: requests {} B ahead (CPU layout), {} B (GGUF), {} B (AMX), from {}",
            stream.params.matmul_ahead, stream.params.gguf_ahead, stream.params.amx_ahead, stream.source);

  // The group size defaults to 128 here as in the estimate, and an absent cache directory is
  // passed as an empty string.
  const LoadRequest request{a.model_dir,
                            a.group_size.value_or(128),
                            a.max_layers,
                            a.start_layer,
                            static_cast<unsigned>(cpu_bits),
                            static_cast<unsigned>(gpu_bits),
                            a.gguf_path,
                            a.gguf_native,
                            a.progress,
                            *quantizer,
                            a.marlin,
                            a.cache_dir.value_or("")};
  Result<WeightStore> loaded_store;
  if (a.gguf_path) {
    log::diag(log::kMoe, "Loading CPU experts from GGUF: {} (native={})", *a.gguf_path, a.gguf_native);
    memory_report("before load_from_gguf");
    loaded_store = load_from_gguf(request);
    if (!loaded_store) return runtime_error(loaded_store.error());
    log::diag(log::kMoe, "WeightStore::load_from_gguf completed OK");
    memory_report("after load_from_gguf");
  } else {
    log::diag(log::kMoe, "Calling WeightStore::load_from_hf (cpu_bits={}, gpu_bits={})...", cpu_bits, gpu_bits);
    memory_report("before load_from_hf");
    loaded_store = load_from_hf(request);
    if (!loaded_store) return runtime_error(loaded_store.error());
    log::diag(log::kMoe, "WeightStore::load_from_hf completed OK");
    memory_report("after load_from_hf");
  }
  WeightStore store = std::move(*loaded_store);

  const ModelConfig& cfg = store.config;
  const uint64_t h = cfg.hidden_size;
  if (cfg.n_shared_experts > 0)
    log::debug(log::kMoe, "Shared expert scratch: intermediate_size={}, routed_scaling_factor={}",
              cfg.n_shared_experts * cfg.moe_intermediate_size, cfg.routed_scaling_factor);
  // The synchronous scratch always has room for the shared expert, whatever skip_shared_experts
  // says; only the worker's scratch follows that flag.
  LayerScratch scratch = LayerScratch::create(store, true);
  log::diag(log::kMoe, "Scratch pools allocated, detecting NUMA...");
  memory_report("after scratch alloc");

  std::optional<numa::NumaExpertMap> numa_map;
  std::optional<numa::NodeTeams> teams;
  const auto topo = numa::detect();
  // NUMA placement happens only on a multi-node machine; only CPU experts are migrated, and node
  // teams are built only for a parallel engine.
  if (topo.num_nodes > 1) {
    const uint64_t layers = store.num_moe_layers();
    const uint64_t per_layer = layers > 0 ? cfg.n_routed_experts : 0;
    numa_map = numa::NumaExpertMap::create(layers, per_layer, topo.num_nodes);
    uint64_t migrated = 0;
    if (!store.experts_cpu.empty())
      migrated = numa::migrate_experts(numa_pages(store, *numa_map)).migrated;
    log::info(log::kMoe, "NUMA: {} nodes, migrated {}/{} experts", topo.num_nodes, migrated, layers * per_layer);
    if (parallel_) teams = numa::NodeTeams::create(topo, numa::allowed_cpus());
  } else {
    log::debug(log::kMoe, "NUMA: single node, no migration needed");
  }

  // The bias loader is given the first loaded layer, because store layer 0 is model MoE layer
  // start_layer.
  if (auto b = attach_biases(store, a.model_dir, a.start_layer.value_or(0)); !b) return runtime_error(b.error());

  log_load_summary(store, a, secs_since(t0));

  // Worker handover: the only point where the old model's worker stops. The
  // store goes with its last holder (engine or worker), and the heap it
  // freed goes back to the system: otherwise a freed model's memory stays
  // with the process.
  std::shared_ptr<const WeightStore> shared_store(new WeightStore(std::move(store)), [](const WeightStore* s) {
    delete s;
    release_heap();
  });
  // Every error returned before this point leaves the previous model, its worker and all engine
  // state untouched.
  stop_worker();
  // Counts start from zero with every model.
  const uint64_t count_layers = shared_store->num_moe_layers(), count_experts = cfg.n_routed_experts;
  auto worker_counts = std::make_shared<ExpertCounts>(count_layers, count_experts);
  // One-slot channels on both sides give the limit of kMaxOutstandingJobs: one job queued, one
  // being run and one result waiting.
  auto [work_tx, work_rx] = Channel<MoeWork>::bounded(1);
  auto [result_tx, result_rx] = Channel<WorkResult>::bounded(1);
  std::thread worker;
  try {
    // The worker holds its own reference to the store plus copies of the NUMA map and teams, so it
    // never reads engine members that a later load or shutdown replaces.
    worker = std::thread(&Engine::worker_main, shared_store, std::move(work_rx), std::move(result_tx), parallel_,
                         skip_shared_experts_, numa_map, teams, worker_counts);
  } catch (const std::system_error& e) {
    return runtime_error(fmt::format("Failed to spawn worker: {}", e.what()));
  }
  // Named from here so that the name is in place when load returns.
  pthread_setname_np(worker.native_handle(), kWorkerThreadName);
  log::diag(log::kMoe, "Async MoE worker thread started");
  memory_report("after worker spawn");

  // Members are assigned only after the worker has started; store_ is assigned last, which
  // releases the old store if the old worker has already dropped it.
  output_buf_.assign(h, 0.0f);
  sync_ = std::move(scratch);
  numa_map_ = std::move(numa_map);
  teams_ = std::move(teams);
  work_tx_ = std::move(work_tx);
  result_mu_ = std::make_unique<std::mutex>();
  result_rx_ = std::move(result_rx);
  handle_mu_ = std::make_unique<std::mutex>();
  worker_handle_ = std::move(worker);
  outstanding_ = 0;
  sync_counts_ = ExpertCounts(count_layers, count_experts);
  worker_counts_ = std::move(worker_counts);
  // A zero baseline matches the fresh counters, so the first reading equals the raw sums.
  counts_baseline_.assign(count_layers * count_experts, 0);
  store_ = std::move(shared_store);
  return {};
}

void serve_jobs(Channel<MoeWork>::Receiver& work_rx, Channel<WorkResult>::Sender& result_tx,
                const std::function<std::vector<uint16_t>(const MoeWork&)>& run) {
  // The loop ends when the work channel is closed and empty, or when a result cannot be sent
  // because the result channel was closed.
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
    // A failure is logged here as well as sent, so it is seen even if no one claims the result.
    if (!result_tx.send(std::move(result))) break;
  }
}

void Engine::worker_main(std::shared_ptr<const WeightStore> store, Channel<MoeWork>::Receiver work_rx,
                         Channel<WorkResult>::Sender result_tx, bool parallel, bool skip_shared,
                         std::optional<numa::NumaExpertMap> numa, std::optional<numa::NodeTeams> teams,
                         std::shared_ptr<ExpertCounts> counts) {
  // Allocated here rather than by load: the worker's scratch is its own. If
  // that fails, every job reports the failure instead of the worker vanishing.
  std::optional<LayerScratch> scratch;
  std::string setup_error;
  try {
    // Scratch allocation is attempted once, when the worker starts; its size follows whether the
    // shared expert is computed.
    scratch = LayerScratch::create(*store, !skip_shared);
  } catch (const std::exception& e) {
    setup_error = e.what();
  }
  serve_jobs(work_rx, result_tx, [&](const MoeWork& job) {
    // Each job then fails with the allocation error, and the worker keeps answering instead of
    // exiting.
    if (!scratch) throw std::runtime_error(fmt::format("worker scratch could not be allocated: {}", setup_error));
    log::trace(log::kMoe, "worker: {} tokens on layer {}", job.batch_size, job.moe_layer_idx);
    // The output is zero-filled: batch_size rows of hidden_size BF16 values.
    std::vector<uint16_t> out(job.batch_size * store->config.hidden_size, 0);
    tokens_forward(*store, job.moe_layer_idx, job.activation.data(), job.topk_ids.data(), job.topk_weights.data(),
                   job.batch_size, job.topk, out.data(), *scratch,
                   {.with_shared = true,
                    .parallel = parallel,
                    .numa = numa ? &*numa : nullptr,
                    .teams = teams ? &*teams : nullptr,
                    .counts = counts.get()});
    return out;
  });
}

ApiResult<std::vector<uint64_t>> Engine::expert_counts() const {
  if (!store_) return runtime_error("Model not loaded");
  // worker_counts_ is set by every successful load together with store_, so it is non-null once
  // the store check passes.
  std::vector<uint64_t> sum(counts_baseline_.size(), 0);
  sync_counts_.add_to(sum);
  worker_counts_->add_to(sum);
  // Example: the sync counter is 3, the worker counter 5 and the baseline 6, so the reading is 2.
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] -= counts_baseline_[i];
  return sum;
}

ApiResult<void> Engine::reset_expert_counts() {
  auto now = expert_counts();
  if (!now) return std::unexpected(now.error());
  // Only the baseline moves; the counters themselves are never written here, so the worker stays
  // the only writer of its own counts.
  for (std::size_t i = 0; i < now->size(); ++i) counts_baseline_[i] += (*now)[i];
  return {};
}

ApiResult<void> check_cpu_experts(const WeightStore& store) {
  // The check fails only when the store holds Marlin experts but no CPU experts; a store with CPU
  // experts passes.
  if (store.experts_cpu.empty() && store.experts_gpu)
    return runtime_error("CPU experts not loaded");
  return {};
}

}  // namespace talvek
