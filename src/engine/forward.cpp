// The forward entry points: synchronous bytes in / bytes out, the submit/sync
// pair served by the worker thread, and the direct path through raw addresses.
#include <cstring>

#include "core/bf16.hpp"
#include "engine/engine.hpp"

namespace talvek {

namespace {

// Shared message for every entry point that finds no weight store.
constexpr const char* kNotLoaded = "Model not loaded — call load() first";

// Reinterprets the bytes as whole T values through memcpy, so the source needs no particular
// alignment. A trailing partial T is dropped: for example, 7 bytes read as uint16_t give 3 values.
// The copy is skipped when the result is empty, because data() may then be null.
template <class T>
std::vector<T> copy_as(std::span<const unsigned char> bytes) {
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

}  // namespace

// The layer arrives as text, so the message shows it exactly as the caller supplied it.
ApiError layer_out_of_range(const WeightStore& store, std::string_view layer) {
  return ApiError::value(fmt::format("moe_layer_idx {} out of range: the model has {} MoE layers loaded", layer,
                                     store.num_moe_layers()));
}

// Valid indices run from 0 to num_moe_layers() - 1. With no MoE layers loaded, every index fails.
ApiResult<void> check_layer_index(const WeightStore& store, uint64_t layer) {
  if (layer >= store.num_moe_layers()) return std::unexpected(layer_out_of_range(store, std::to_string(layer)));
  return {};
}

// The count includes -1 entries. Exactly kMaxTopk slots still passes.
ApiResult<void> check_slot_count(uint64_t slots, std::string_view what) {
  if (slots > kMaxTopk)
    return value_error(fmt::format("{} {} exceeds the limit of {} expert slots per token (-1 slots included)", what,
                                   slots, kMaxTopk));
  return {};
}

namespace {

constexpr const char* kNegativeId = "is not an expert: -1 skips a slot, and no other negative id is allowed";

}  // namespace

// Ids are laid out token-major with topk slots per token, so entry i is token i / topk, slot i %
// topk. For example, with topk 8, entry 19 is token 2, slot 3. -1 passes, and the first bad id
// ends the scan. The division only runs on an error, which needs a non-empty list.
ApiResult<void> check_expert_ids(const WeightStore& store, std::span<const int32_t> ids, uint64_t topk) {
  const uint64_t experts = store.config.n_routed_experts;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < -1)
      return value_error(fmt::format("expert id {} (token {}, slot {}) {}", ids[i], i / topk, i % topk, kNegativeId));
    if (ids[i] >= 0 && static_cast<uint64_t>(ids[i]) >= experts)
      return value_error(fmt::format("expert id {} (token {}, slot {}) out of range: the model has {} experts per layer",
                                     ids[i], i / topk, i % topk, experts));
  }
  return {};
}

// Flat list of one token's slots, so errors report only the slot position.
ApiResult<void> check_expert_ids(const WeightStore& store, std::span<const int64_t> ids) {
  const uint64_t experts = store.config.n_routed_experts;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < -1) return value_error(fmt::format("expert id {} (slot {}) {}", ids[i], i, kNegativeId));
    if (ids[i] >= 0 && static_cast<uint64_t>(ids[i]) >= experts)
      return value_error(fmt::format("expert id {} (slot {}) out of range: the model has {} experts per layer", ids[i],
                                     i, experts));
  }
  return {};
}

// Unsigned ids cannot be -1 or negative, so only the upper bound is checked.
ApiResult<void> check_expert_ids(const WeightStore& store, std::span<const uint64_t> ids) {
  const uint64_t experts = store.config.n_routed_experts;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] >= experts)
      return value_error(fmt::format("expert id {} (slot {}) out of range: the model has {} experts per layer", ids[i],
                                     i, experts));
  return {};
}

// A null address is accepted when the call needs zero bytes from it.
ApiResult<void> check_address(const void* p, std::string_view name, uint64_t bytes) {
  if (p == nullptr && bytes > 0)
    return value_error(fmt::format("{} is 0: a null address cannot hold the call's {} bytes", name, bytes));
  return {};
}

// With no store the error is a runtime error. Otherwise it is the same range error that
// check_layer_index produces.
ApiError Engine::layer_error(std::string_view layer) const {
  if (!store_) return ApiError::runtime(kNotLoaded);
  return layer_out_of_range(*store_, layer);
}

// One token: act holds hidden_size BF16 values (h * 2 bytes), and ids and weights run in parallel.
// The returned span views output_buf_, so the next forward call overwrites it.
ApiResult<std::span<const float>> Engine::moe_forward(uint64_t layer, std::span<const unsigned char> act,
                                                      std::span<const int64_t> ids, std::span<const float> weights) {
  if (!store_) return runtime_error(kNotLoaded);
  const uint64_t h = store_->config.hidden_size;
  if (act.size() != h * 2)
    return value_error(fmt::format("Expected {} bytes (hidden_size={} × 2), got {}", h * 2, h, act.size()));
  if (ids.size() != weights.size())
    return value_error(fmt::format("expert_indices len ({}) != expert_weights len ({})", ids.size(), weights.size()));
  if (auto c = check_slot_count(ids.size(), "len(expert_indices)"); !c) return std::unexpected(c.error());
  // The scratch readiness check comes only after the argument shapes have been validated.
  if (!sync_.ready) return runtime_error("Model not loaded");
  if (auto c = check_cpu_experts(*store_); !c) return std::unexpected(c.error());
  if (auto c = check_layer_index(*store_, layer); !c) return std::unexpected(c.error());
  if (auto c = check_expert_ids(*store_, ids); !c) return std::unexpected(c.error());
  // -1 slots are the GPU's: dropped with their weights (the list as if they
  // had not been named).
  std::vector<uint64_t> kept;
  std::vector<float> kept_weights;
  // Example: ids {3, -1, 5} with weights {0.5, 0.2, 0.3} keep {3, 5} and {0.5, 0.3}. The kept
  // weights are not renormalised.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] >= 0) {
      kept.push_back(static_cast<uint64_t>(ids[i]));
      kept_weights.push_back(weights[i]);
    }
  // Copies the bytes into a uint16_t vector so the kernel gets properly typed BF16 values.
  const std::vector<uint16_t> hidden = copy_as<uint16_t>(act);
  // Shared experts run unless skip_shared_experts_ is set.
  token_forward(*store_, layer, hidden, kept, kept_weights, output_buf_, sync_, options(!skip_shared_experts_));
  return std::span<const float>(output_buf_);
}

// Every check runs before anything is queued, so the worker only receives validated jobs. The
// inputs are copied into the job, so the caller's buffers are free once this returns.
ApiResult<void> Engine::submit_forward(uint64_t layer, std::span<const unsigned char> act,
                                       std::span<const unsigned char> ids, std::span<const unsigned char> weights,
                                       uint64_t batch_size) {
  if (!store_) return runtime_error(kNotLoaded);
  if (!work_tx_) return runtime_error("Worker not started");
  const uint64_t h = store_->config.hidden_size;
  // checked_product fails instead of wrapping. A huge batch_size is reported, not turned into a
  // small byte count.
  const auto act_bytes = checked_product({batch_size, h, 2});
  if (!act_bytes)
    return value_error(fmt::format("batch_size {} too large: {} × hidden_size {} × 2 bytes cannot be represented",
                                   batch_size, batch_size, h));
  if (act.size() != *act_bytes)
    return value_error(fmt::format("Expected {} activation bytes, got {}", *act_bytes, act.size()));
  // Ids arrive as i32 bytes and weights as f32 bytes, 4 bytes per element.
  if (ids.size() % 4 != 0 || weights.size() % 4 != 0)
    return value_error("topk_ids must be i32 bytes (multiple of 4), topk_weights must be f32 bytes (multiple of 4)");
  const uint64_t n_ids = ids.size() / 4, n_weights = weights.size() / 4;
  if (n_ids != n_weights)
    return value_error(fmt::format("topk_ids ({}) and topk_weights ({}) count mismatch", n_ids, n_weights));
  // Rejecting a zero batch_size here also protects the divisions below. Example: 24 ids with
  // batch_size 3 gives topk 8.
  if (batch_size == 0 || n_ids % batch_size != 0)
    return value_error(fmt::format("topk_ids len ({}) not divisible by batch_size ({})", n_ids, batch_size));
  if (auto c = check_slot_count(n_ids / batch_size, "topk"); !c) return std::unexpected(c.error());
  if (auto c = check_cpu_experts(*store_); !c) return std::unexpected(c.error());
  if (auto c = check_layer_index(*store_, layer); !c) return std::unexpected(c.error());
  if (auto c = check_expert_ids(*store_, std::span(reinterpret_cast<const int32_t*>(ids.data()), n_ids),
                                n_ids / batch_size);
      !c)
    return std::unexpected(c.error());
  // Caps the number of pending jobs. A disconnected worker is reported as dead rather than as a
  // full queue.
  if (outstanding_.load() >= kMaxOutstandingJobs) {
    if (!work_tx_->connected()) return runtime_error("Worker thread died");
    return runtime_error(fmt::format(
        "{} forward jobs are outstanding: call sync_forward() before submitting more (at most {} may be pending)",
        outstanding_.load(), kMaxOutstandingJobs));
  }
  MoeWork job;
  job.activation = copy_as<uint16_t>(act);
  job.topk_ids = copy_as<int32_t>(ids);
  job.topk_weights = copy_as<float>(weights);
  job.moe_layer_idx = layer;
  job.batch_size = batch_size;
  job.topk = n_ids / batch_size;
  // The counter rises only after a successful send, so a failed send is never waited for.
  if (!work_tx_->send(std::move(job))) return runtime_error("Worker thread died");
  outstanding_.fetch_add(1);
  return {};
}

// Holds result_mu_ for the whole call, so concurrent syncs are served one at a time. Each
// successful call yields one job's result.
ApiResult<std::vector<uint16_t>> Engine::sync_forward() {
  if (!result_rx_) return runtime_error("Worker not started");
  std::unique_lock lock(*result_mu_);
  // A result already sitting in the channel is still handed back, without touching the counter.
  if (outstanding_.load() == 0) {
    // Nothing was submitted: waiting would never end.
    std::optional<WorkResult> v;
    switch (result_rx_->try_recv(v)) {
      case Channel<WorkResult>::Receiver::TryState::Value: return std::move(*v);
      case Channel<WorkResult>::Receiver::TryState::Disconnected: return runtime_error("Worker thread died");
      case Channel<WorkResult>::Receiver::TryState::Empty: break;
    }
    return runtime_error("No forward job outstanding: call submit_forward() before sync_forward()");
  }
  // Blocks until the worker sends a result. The counter drops only once that result has actually
  // been received.
  auto r = result_rx_->recv();
  if (!r) return runtime_error("Worker thread died");
  outstanding_.fetch_sub(1);
  return std::move(*r);
}

// Batched path on caller-owned memory. act and out each hold batch_size × hidden_size BF16 values;
// ids and w each hold batch_size × topk entries.
ApiResult<void> Engine::forward_moe_direct(uint64_t layer, const uint16_t* act, const int32_t* ids, const float* w,
                                           uint16_t* out, uint64_t batch_size, uint64_t topk,
                                           bool shared_on_empty_rows) {
  if (!store_) return runtime_error(kNotLoaded);
  const uint64_t h = store_->config.hidden_size;
  const auto out_bytes = checked_product({batch_size, h, 2});
  const auto id_bytes = checked_product({batch_size, topk, 4});
  if (!out_bytes || !id_bytes)
    return value_error(fmt::format("batch_size {} × topk {} too large: the buffer sizes cannot be represented",
                                   batch_size, topk));
  // Nothing is touched before every address is known to be usable.
  for (auto c : {check_address(out, "output_ptr", *out_bytes), check_address(act, "activation_ptr", *out_bytes),
                 check_address(ids, "topk_ids_ptr", *id_bytes), check_address(w, "topk_weights_ptr", *id_bytes)})
    if (!c) return c;
  // The output is cleared before the readiness, slot, layer and id checks. If any of those fail,
  // the caller finds zeros rather than stale data.
  if (batch_size > 0) std::memset(out, 0, *out_bytes);
  if (!sync_.ready) return runtime_error("Scratch buffer not initialized");
  // An empty batch succeeds once the addresses and scratch have been checked.
  if (batch_size == 0) return {};
  if (auto c = check_slot_count(topk, "topk"); !c) return std::unexpected(c.error());
  if (auto c = check_cpu_experts(*store_); !c) return std::unexpected(c.error());
  if (auto c = check_layer_index(*store_, layer); !c) return std::unexpected(c.error());
  if (auto c = check_expert_ids(*store_, std::span(ids, batch_size * topk), topk); !c) return std::unexpected(c.error());
  LayerOptions o = options(true);
  // Unlike the other paths, the caller decides whether rows with no routed expert still get the
  // shared experts.
  o.shared_on_empty_rows = shared_on_empty_rows;
  tokens_forward(*store_, layer, act, ids, w, batch_size, topk, out, sync_, o);
  return {};
}

}  // namespace talvek
