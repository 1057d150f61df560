// The forward entry points: synchronous bytes in / bytes out, the submit/sync
// pair served by the worker thread, and the direct path through raw addresses.
#include <cstring>

#include "core/bf16.hpp"
#include "engine/engine.hpp"

namespace talvek {

namespace {

constexpr const char* kNotLoaded = "Model not loaded — call load() first";

template <class T>
std::vector<T> copy_as(std::span<const unsigned char> bytes) {
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

}  // namespace

ApiResult<std::span<const float>> Engine::moe_forward(uint64_t layer, std::span<const unsigned char> act,
                                                      std::span<const uint64_t> ids, std::span<const float> weights) {
  if (!store_) return runtime_error(kNotLoaded);
  const uint64_t h = store_->config.hidden_size;
  if (act.size() != h * 2)
    return value_error(fmt::format("Expected {} bytes (hidden_size={} × 2), got {}", h * 2, h, act.size()));
  if (ids.size() != weights.size())
    return value_error(fmt::format("expert_indices len ({}) != expert_weights len ({})", ids.size(), weights.size()));
  if (!sync_.main) return runtime_error("Model not loaded");
  if (auto c = check_cpu_experts(*store_); !c) return std::unexpected(c.error());
  const std::vector<uint16_t> hidden = copy_as<uint16_t>(act);
  ExpertScratch* shared = (sync_.shared && !skip_shared_experts_) ? &*sync_.shared : nullptr;
  dispatch(*store_, layer, hidden, ids, weights, output_buf_, *sync_.main, sync_.pool, shared, parallel_,
           numa_map_ ? &*numa_map_ : nullptr);
  return std::span<const float>(output_buf_);
}

ApiResult<void> Engine::submit_forward(uint64_t layer, std::span<const unsigned char> act,
                                       std::span<const unsigned char> ids, std::span<const unsigned char> weights,
                                       uint64_t batch_size) {
  if (!store_) return runtime_error(kNotLoaded);
  if (!work_tx_) return runtime_error("Worker not started");
  const uint64_t h = store_->config.hidden_size;
  if (act.size() != batch_size * h * 2)
    return value_error(fmt::format("Expected {} activation bytes, got {}", batch_size * h * 2, act.size()));
  if (ids.size() % 4 != 0 || weights.size() % 4 != 0)
    return value_error("topk_ids must be i32 bytes (multiple of 4), topk_weights must be f32 bytes (multiple of 4)");
  const uint64_t n_ids = ids.size() / 4, n_weights = weights.size() / 4;
  if (n_ids != n_weights)
    return value_error(fmt::format("topk_ids ({}) and topk_weights ({}) count mismatch", n_ids, n_weights));
  if (batch_size == 0 || n_ids % batch_size != 0)
    return value_error(fmt::format("topk_ids len ({}) not divisible by batch_size ({})", n_ids, batch_size));
  if (auto c = check_cpu_experts(*store_); !c) return std::unexpected(c.error());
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
  if (!work_tx_->send(std::move(job))) return runtime_error("Worker thread died");
  outstanding_.fetch_add(1);
  return {};
}

ApiResult<std::vector<uint16_t>> Engine::sync_forward() {
  if (!result_rx_) return runtime_error("Worker not started");
  std::unique_lock lock(result_mu_->mu);
  if (result_mu_->poisoned) return runtime_error("Worker mutex poisoned");
  if (outstanding_.load() == 0) {
    // Nothing was submitted: waiting would never end.
    std::optional<std::vector<uint16_t>> v;
    switch (result_rx_->try_recv(v)) {
      case Channel<std::vector<uint16_t>>::Receiver::TryState::Value: return std::move(*v);
      case Channel<std::vector<uint16_t>>::Receiver::TryState::Disconnected: return runtime_error("Worker thread died");
      case Channel<std::vector<uint16_t>>::Receiver::TryState::Empty: break;
    }
    return runtime_error("No forward job outstanding: call submit_forward() before sync_forward()");
  }
  auto r = result_rx_->recv();
  if (!r) return runtime_error("Worker thread died");
  outstanding_.fetch_sub(1);
  return std::move(*r);
}

ApiResult<void> Engine::forward_moe_direct(uint64_t layer, uintptr_t act_ptr, uintptr_t ids_ptr, uintptr_t w_ptr,
                                           uintptr_t out_ptr, uint64_t batch_size, uint64_t topk) {
  if (!store_) return runtime_error(kNotLoaded);
  const uint64_t h = store_->config.hidden_size;
  auto* out = reinterpret_cast<uint16_t*>(out_ptr);
  if (batch_size > 0) std::memset(out, 0, batch_size * h * 2);
  if (!sync_.main) return runtime_error("Scratch buffer not initialized");
  if (batch_size == 0) return {};
  TALVEK_CHECK(topk <= kMaxTopk, "topk {} exceeds MAX_TOPK {}", topk, kMaxTopk);
  if (auto c = check_cpu_experts(*store_); !c) return std::unexpected(c.error());
  const auto* act = reinterpret_cast<const uint16_t*>(act_ptr);
  const auto* ids = reinterpret_cast<const int32_t*>(ids_ptr);
  const auto* weights = reinterpret_cast<const float*>(w_ptr);
  uint64_t sel_ids[kMaxTopk];
  float sel_w[kMaxTopk];
  ExpertScratch* shared = sync_.shared ? &*sync_.shared : nullptr;
  for (uint64_t t = 0; t < batch_size; ++t) {
    std::size_t n = 0;
    for (uint64_t j = 0; j < topk; ++j) {
      const int32_t id = ids[t * topk + j];
      if (id < 0) continue;
      sel_ids[n] = static_cast<uint64_t>(id);
      sel_w[n] = weights[t * topk + j];
      ++n;
    }
    if (n == 0) continue;
    std::fill(output_buf_.begin(), output_buf_.end(), 0.0f);
    dispatch(*store_, layer, std::span(act + t * h, h), std::span(sel_ids, n), std::span(sel_w, n), output_buf_,
             *sync_.main, sync_.pool, shared, parallel_, numa_map_ ? &*numa_map_ : nullptr);
    for (uint64_t j = 0; j < h; ++j) out[t * h + j] = f32_to_bf16(output_buf_[j]);
  }
  return {};
}

}  // namespace talvek
