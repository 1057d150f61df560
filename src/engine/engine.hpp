// The engine: one loaded model with its scratch buffers, NUMA placement,
// asynchronous worker and router state. Methods report failures the way the
// Python API raises them (ApiError kinds) and never take the interpreter lock:
// the binding layer decides when it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "compute/layer_forward.hpp"
#include "core/channel.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "platform/numa.hpp"
#include "weights/store.hpp"

namespace talvek {

// One job of the worker: a batch of tokens with their expert ids and weights.
struct MoeWork {
  std::vector<uint16_t> activation;
  std::vector<int32_t> topk_ids;
  std::vector<float> topk_weights;
  uint64_t moe_layer_idx = 0;
  uint64_t batch_size = 0;
  uint64_t topk = 0;
};

struct RoutingConfig {
  std::string scoring_func;
  bool norm_topk_prob = false;
  uint64_t topk = 0;
  uint64_t n_experts = 0;
  uint64_t hidden_size = 0;
};

struct LayerRouting {
  // n_experts x hidden_size BF16 values, handed over row-major (row e = expert
  // e) and kept hidden-major: entry j * n_experts + e.
  std::vector<uint16_t> gate_weight;
  std::optional<std::vector<float>> correction_bias;  // n_experts
};

struct LoadArgs {
  std::string model_dir;
  std::optional<uint64_t> group_size, max_layers, start_layer;
  std::optional<uint64_t> num_bits, cpu_num_bits, gpu_num_bits;
  std::optional<std::string> gguf_path;
  bool gguf_native = false;
  ProgressHook progress;  // builds and loads report to it; false stops the load
  std::optional<std::string> quantizer;  // "absmax" (default) or "mse": the INT4 caches' rule
  bool marlin = true;                     // false: no Marlin experts (CPU-only use), none built or held
  std::optional<std::string> cache_dir;   // the caches' directory; default <model_dir>/.talvek_cache
};

// Jobs that may be submitted without a sync_forward in between: one result
// buffered, one in the worker, one queued. A fourth submit could only block.
inline constexpr uint64_t kMaxOutstandingJobs = 3;

// The four Marlin arrays of an expert, by name.
enum class WeightKind { W13Packed = 0, W13Scales = 1, W2Packed = 2, W2Scales = 3 };
std::optional<WeightKind> parse_weight_kind(std::string_view name);

// Where the arrays of a set of experts lie in the Marlin cache file, and
// their per-kind sizes.
struct ExportPlan {
  std::shared_ptr<const ReadOnlyFile> file;
  std::array<uint64_t, 4> kind_bytes{};  // bytes per expert of each kind
  std::vector<uint64_t> records;          // file offset of each selected expert's record
  // The layer's checksums (a cache with a sidecar): the layer's section of
  // the file, `section_records` records of `record_bytes` from
  // `section_offset`, layer `file_layer` of the routed or the shared section.
  std::shared_ptr<MarlinChecks> checks;
  uint64_t file_layer = 0, section_offset = 0, section_records = 0, record_bytes = 0;
  bool shared = false;
  uint64_t total(WeightKind k) const { return kind_bytes[static_cast<int>(k)] * records.size(); }
  // Expert j of the selection goes to offset j * kind_bytes in each buffer;
  // a null destination skips that kind. The first copy from a layer reads
  // the whole layer and checks it: a damaged layer fails naming the file and
  // the layer (and the file is removed, so that the next load rebuilds it).
  // A file cut short since the load (or unreadable) fails naming it.
  Result<void> copy_to(const std::array<unsigned char*, 4>& dst) const;

 private:
  Result<void> check_and_copy(const std::array<unsigned char*, 4>& dst) const;
  void copy_record(std::size_t j, const unsigned char* record, const std::array<unsigned char*, 4>& dst) const;
};

// Forward paths refuse a store that holds only Marlin experts: the CPU
// kernels cannot interpret that layout ("CPU experts not loaded"). Native
// GGUF experts are fine.
ApiResult<void> check_cpu_experts(const WeightStore& store);

// A caller's values, checked at every forward entry point before anything is
// queued, read or computed, with one rule for all of them (ValueError naming
// the value and the limit): a layer index below the loaded layer count (one
// that no layer can have, negative or past 64 bits, is reported the same
// way), at most kMaxTopk slots per token, ids below the layer's expert count
// or -1 (a slot handled elsewhere, skipped); any other negative id is
// refused.
ApiError layer_out_of_range(const WeightStore& store, std::string_view moe_layer_idx);
ApiResult<void> check_layer_index(const WeightStore& store, uint64_t moe_layer_idx);
ApiResult<void> check_slot_count(uint64_t slots, std::string_view what);
ApiResult<void> check_expert_ids(const WeightStore& store, std::span<const int32_t> ids, uint64_t topk);
ApiResult<void> check_expert_ids(const WeightStore& store, std::span<const int64_t> ids);
ApiResult<void> check_expert_ids(const WeightStore& store, std::span<const uint64_t> ids);
// A host address that is to hold `bytes` bytes: 0 is refused (ValueError
// naming the argument) unless nothing is to be read or written there.
ApiResult<void> check_address(const void* p, std::string_view name, uint64_t bytes);

// What the worker hands back for one job: the BF16 output, or the failure
// that stopped the job (the worker itself goes on).
using WorkResult = std::expected<std::vector<uint16_t>, ApiError>;

// The worker's loop: every job received gets one answer, its output or the
// failure that stopped `run` (an internal error keeps its kind), and the loop
// goes on until either channel closes.
void serve_jobs(Channel<MoeWork>::Receiver& work_rx, Channel<WorkResult>::Sender& result_tx,
                const std::function<std::vector<uint16_t>(const MoeWork&)>& run);

// A thread count for the pool: at most pool::kMaxThreads (ValueError naming
// the limit).
ApiResult<void> check_num_threads(uint64_t num_threads);

class Engine {
 public:
  // `num_threads` must have passed check_num_threads. The pool is sized once
  // per process: a count asked for after that cannot take effect, which the
  // engine logs and thread_request_ignored() reports.
  Engine(bool parallel, std::optional<uint64_t> num_threads, bool skip_shared_experts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- accessors ("Model not loaded" without a store)
  bool is_parallel() const { return parallel_; }
  // Why the num_threads given to the constructor has no effect, if it has none.
  const std::optional<std::string>& thread_request_ignored() const { return thread_note_; }
  ApiResult<uint64_t> num_moe_layers() const;
  ApiResult<uint64_t> cpu_num_bits() const;
  ApiResult<uint64_t> gpu_num_bits() const;
  ApiResult<uint64_t> hidden_size() const;
  ApiResult<uint64_t> num_experts() const;
  ApiResult<uint64_t> top_k() const;
  ApiResult<bool> is_marlin_format() const;
  ApiResult<bool> has_unified() const;
  ApiResult<bool> has_gguf() const;
  // Whether the loaded form holds a shared expert for every MoE layer (the
  // model has them and the form carries them: a GGUF file may not).
  ApiResult<bool> has_shared_experts() const;
  ApiResult<uint64_t> group_size() const;
  ApiResult<uint64_t> intermediate_size() const;
  ApiResult<uint64_t> marlin_w2_padded_n() const;

  // ---- load
  ApiResult<void> load(const LoadArgs& args);

  // ---- forward paths
  // The error of a layer index that no layer can have (negative, or past 64
  // bits), given as the caller wrote it: "Model not loaded" without a model,
  // else the ValueError of any layer past the loaded ones.
  ApiError layer_error(std::string_view moe_layer_idx) const;
  // Returns the f32 output (hidden_size values), valid until the next call.
  // -1 ids are dropped with their weights.
  ApiResult<std::span<const float>> moe_forward(uint64_t moe_layer_idx, std::span<const unsigned char> activation_bf16,
                                                std::span<const int64_t> expert_indices,
                                                std::span<const float> expert_weights);
  ApiResult<void> submit_forward(uint64_t moe_layer_idx, std::span<const unsigned char> activation_bf16,
                                 std::span<const unsigned char> topk_ids_i32,
                                 std::span<const unsigned char> topk_weights_f32, uint64_t batch_size);
  ApiResult<std::vector<uint16_t>> sync_forward();
  // batch_size x hidden BF16 values in, batch_size x topk ids and weights,
  // batch_size x hidden BF16 values out (written even when the call fails
  // on its ids: zeros). A row whose ids are all -1 is zeros, or with
  // `shared_on_empty_rows` the shared expert alone.
  ApiResult<void> forward_moe_direct(uint64_t moe_layer_idx, const uint16_t* activation, const int32_t* topk_ids,
                                     const float* topk_weights, uint16_t* output, uint64_t batch_size, uint64_t topk,
                                     bool shared_on_empty_rows = false);

  // ---- expert counts
  // The token slots each expert computed on every forward path since the
  // load or the last reset: num_moe_layers x num_experts, row-major. A
  // repeated id counts twice, a -1 slot and a refused call not at all; a job
  // the worker is running when they are read counts as far as it got.
  ApiResult<std::vector<uint64_t>> expert_counts() const;
  ApiResult<void> reset_expert_counts();
  // Benchmarks only: the synchronous paths stop (false) or resume counting,
  // to measure what counting costs. The worker always counts.
  void set_expert_counting(bool on) { counting_ = on; }

  // ---- router
  ApiResult<void> set_routing_config(std::string scoring_func, bool norm_topk_prob, uint64_t topk,
                                     uint64_t n_experts, uint64_t hidden_size, uint64_t num_moe_layers);
  ApiResult<void> set_routing_weights(uint64_t moe_layer_idx, std::span<const unsigned char> gate_weight_bf16,
                                      std::optional<std::span<const unsigned char>> correction_bias_f32);
  ApiResult<void> forward_moe_routed(uint64_t moe_layer_idx, const uint16_t* activation, uint16_t* output);

  // ---- GPU export (plans are computed with every check done; copying is the
  // caller's, possibly without the interpreter lock)
  ApiResult<ExportPlan> plan_expert_range(uint64_t moe_layer_idx, std::optional<uint64_t> start,
                                          std::optional<uint64_t> end) const;
  ApiResult<ExportPlan> plan_expert_list(uint64_t moe_layer_idx, std::span<const uint64_t> expert_ids) const;
  ApiResult<ExportPlan> plan_write_range(uint64_t moe_layer_idx, std::optional<std::pair<uint64_t, uint64_t>> range) const;
  ApiResult<ExportPlan> plan_shared(uint64_t moe_layer_idx) const;
  // Checks that the layer exists for the routed methods (for the weight_type
  // check that follows the common ones).
  ApiResult<void> check_gpu_layer(uint64_t moe_layer_idx) const;

  // ---- reduction (no model needed)
  // Every address must be usable (not 0) when num_elements > 0.
  static ApiResult<void> check_reduce_addresses(std::span<const uint16_t* const> inputs, const uint16_t* output,
                                                uint64_t num_elements);
  static void reduce_sum_bf16(std::span<const uint16_t* const> inputs, uint16_t* output, uint64_t num_elements);

  // Stops the worker (closing its channels and joining it) and releases the
  // model: the engine is back in its empty state. Used at interpreter exit
  // for engines the host keeps alive past it.
  void shutdown();

  // ---- introspection for tests
  bool worker_running() const { return work_tx_.has_value(); }
  const WeightStore* store() const { return store_.get(); }

 private:
  ApiResult<const WeightStore*> loaded() const;
  LayerOptions options(bool with_shared) {
    return {.with_shared = with_shared,
            .parallel = parallel_,
            .numa = numa_map_ ? &*numa_map_ : nullptr,
            .teams = teams_ ? &*teams_ : nullptr,
            .counts = counting_ ? &sync_counts_ : nullptr};
  }
  static void worker_main(std::shared_ptr<const WeightStore> store, Channel<MoeWork>::Receiver work_rx,
                          Channel<WorkResult>::Sender result_tx, bool parallel, bool skip_shared,
                          std::optional<numa::NumaExpertMap> numa, std::optional<numa::NodeTeams> teams,
                          std::shared_ptr<ExpertCounts> counts);
  void stop_worker();
  ApiResult<const MarlinExperts*> gpu_experts(uint64_t moe_layer_idx) const;

  bool parallel_;
  bool skip_shared_experts_;
  std::optional<std::string> thread_note_;
  std::shared_ptr<const WeightStore> store_;
  LayerScratch sync_;
  std::vector<float> output_buf_;
  // Counted by the synchronous paths and by the worker (each the only writer
  // of its own); expert_counts() is their sum less the baseline of the last
  // reset.
  ExpertCounts sync_counts_;
  std::shared_ptr<ExpertCounts> worker_counts_;
  std::vector<uint64_t> counts_baseline_;
  bool counting_ = true;
  std::optional<numa::NumaExpertMap> numa_map_;
  std::optional<numa::NodeTeams> teams_;  // with numa_map_ on a parallel engine

  std::optional<Channel<MoeWork>::Sender> work_tx_;
  std::unique_ptr<std::mutex> result_mu_;  // held around the receiving end (a mutex cannot move)
  std::optional<Channel<WorkResult>::Receiver> result_rx_;
  std::unique_ptr<std::mutex> handle_mu_;
  std::optional<std::thread> worker_handle_;
  std::atomic<uint64_t> outstanding_{0};

  std::optional<RoutingConfig> routing_config_;
  std::vector<std::optional<LayerRouting>> routing_;
  std::vector<float> router_logits_, router_scores_;
};

}  // namespace talvek
