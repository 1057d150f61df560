// The built-in router: gate logits, scores, top-k and the layer forward in one
// call for single-token decode.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/bf16.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "kernels/gate_logits.hpp"

namespace talvek {

namespace {

// k times: the largest remaining value, lowest index on ties (strictly
// greater, from -inf upwards); expert 0 when nothing remaining exceeds -inf.
std::vector<uint64_t> select_topk(std::span<const float> values, uint64_t k) {
  std::vector<uint64_t> chosen;
  chosen.reserve(k);
  std::vector<bool> taken(values.size(), false);
  // Example: values {1, 3, 3} with k 2 pick 1 and then 2, since the tie goes to the lower index.
  // NaN never compares greater, so it is never picked.
  for (uint64_t r = 0; r < k; ++r) {
    float best = -std::numeric_limits<float>::infinity();
    std::optional<uint64_t> idx;
    for (uint64_t e = 0; e < values.size(); ++e) {
      if (!taken[e] && values[e] > best) {
        best = values[e];
        idx = e;
      }
    }
    // When no untaken value beats -inf, expert 0 is used, even if it was already chosen. With
    // empty values, the guard on the next line skips the taken mark.
    const uint64_t pick = idx.value_or(0);
    if (pick < taken.size()) taken[pick] = true;
    chosen.push_back(pick);
  }
  return chosen;
}

}  // namespace

ApiResult<void> Engine::set_routing_config(std::string scoring_func, bool norm_topk_prob, uint64_t topk,
                                           uint64_t n_experts, uint64_t hidden_size, uint64_t num_moe_layers) {
  // The whole new state is built before any of it is installed: a size that
  // cannot be represented or allocated leaves the old configuration intact.
  if (!checked_product({n_experts, hidden_size, 2}) || !checked_product({n_experts, 4}))
    return value_error(fmt::format("n_experts {} × hidden_size {}: the gate size cannot be represented", n_experts,
                                   hidden_size));
  // topk must also fit the per-token slot limit and cannot exceed n_experts.
  if (auto c = check_slot_count(topk, "topk"); !c) return c;
  if (topk > n_experts)
    return value_error(fmt::format("topk {} exceeds n_experts {}: a token cannot select more experts than a layer has",
                                   topk, n_experts));
  // Every layer starts with no routing weights, so reconfiguring drops all previously set gates.
  std::vector<std::optional<LayerRouting>> routing(num_moe_layers);
  std::vector<float> logits(n_experts, 0.0f), scores(n_experts, 0.0f);
  log::info(log::kMoe, "Routing config set: scoring={}, norm_topk={}, topk={}, n_experts={}, hidden={}", scoring_func,
            norm_topk_prob, topk, n_experts, hidden_size);
  routing_config_ = RoutingConfig{std::move(scoring_func), norm_topk_prob, topk, n_experts, hidden_size};
  routing_ = std::move(routing);
  router_logits_ = std::move(logits);
  router_scores_ = std::move(scores);
  return {};
}

ApiResult<void> Engine::set_routing_weights(uint64_t layer, std::span<const unsigned char> gate,
                                            std::optional<std::span<const unsigned char>> bias) {
  if (!routing_config_) return runtime_error("Call set_routing_config first");
  const auto& rc = *routing_config_;
  // This product was already checked for representability by set_routing_config.
  const uint64_t gate_bytes = rc.n_experts * rc.hidden_size * 2;
  if (gate.size() != gate_bytes) return value_error(fmt::format("Expected {} gate bytes, got {}", gate_bytes, gate.size()));
  if (bias && bias->size() != rc.n_experts * 4)
    return value_error(fmt::format("Expected {} bias bytes, got {}", rc.n_experts * 4, bias->size()));
  if (layer >= routing_.size())
    return value_error(fmt::format("moe_layer_idx {} >= num_moe_layers {}", layer, routing_.size()));
  LayerRouting lr;
  // Stored hidden-major (transposed) for the gate product.
  lr.gate_weight.resize(gate.size() / 2);
  // Transposes expert-major input into hidden-major storage. Example: with n_experts 128, expert 2
  // at position 5 lands at index 5 × 128 + 2 = 642.
  for (uint64_t e = 0; e < rc.n_experts; ++e)
    for (uint64_t j = 0; j < rc.hidden_size; ++j) {
      uint16_t v;
      std::memcpy(&v, gate.data() + 2 * (e * rc.hidden_size + j), 2);
      lr.gate_weight[j * rc.n_experts + e] = v;
    }
  // The bias is copied as raw floats, one per expert.
  if (bias) {
    std::vector<float> b(bias->size() / 4);
    std::memcpy(b.data(), bias->data(), bias->size());
    lr.correction_bias = std::move(b);
  }
  routing_[layer] = std::move(lr);
  return {};
}

// Single-token forward: routes x16 with the stored gate, then writes h BF16 outputs to out.
ApiResult<void> Engine::forward_moe_routed(uint64_t layer, const uint16_t* x16, uint16_t* out) {
  if (!store_) return runtime_error("Model not loaded");
  if (!routing_config_) return runtime_error("Routing config not set");
  if (layer >= routing_.size() || !routing_[layer])
    return runtime_error(fmt::format("Routing weights not set for layer {}", layer));
  const RoutingConfig& rc = *routing_config_;
  const LayerRouting& lr = *routing_[layer];
  const uint64_t n = rc.n_experts, k = rc.topk, h = rc.hidden_size;
  if (auto c = check_address(x16, "activation_ptr", h * 2); !c) return c;
  if (auto c = check_address(out, "output_ptr", h * 2); !c) return c;
  if (auto c = check_layer_index(*store_, layer); !c) return std::unexpected(c.error());
  // x16 and out are sized by the routing config, while the kernel works on the model's width, so
  // the two must agree.
  if (h != store_->config.hidden_size)
    return value_error(fmt::format("routing config hidden_size {} differs from the model's hidden_size {}", h,
                                   store_->config.hidden_size));

  // Writes into router_logits_, which is shared by all calls on this engine.
  gate_logits(lr.gate_weight.data(), x16, n, h, router_logits_.data());

  std::vector<uint64_t> ids;
  std::vector<float> weights;
  // With a positive swiglu_limit, the bias shifts the logits themselves, and softmax runs only
  // over the chosen logits. Example: chosen logits 2 and 1 give weights of about 0.731 and 0.269.
  if (store_->config.swiglu_limit > 0.0f) {
    if (lr.correction_bias)
      for (uint64_t e = 0; e < n; ++e) router_logits_[e] += (*lr.correction_bias)[e];
    ids = select_topk(router_logits_, k);
    weights.resize(ids.size());
    float mx = -std::numeric_limits<float>::infinity();
    for (uint64_t id : ids) {
      TALVEK_CHECK_INDEX(id, router_logits_.size());
      mx = std::max(mx, router_logits_[id]);
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      weights[i] = std::exp(router_logits_[ids[i]] - mx);
      sum += weights[i];
    }
    for (float& w : weights) w = w / sum;
  } else {
    const std::string scoring = rc.scoring_func;
    // Only the exact string "sigmoid" selects sigmoid scoring. Any other value falls back to
    // softmax over all experts.
    if (scoring == "sigmoid") {
      for (uint64_t e = 0; e < n; ++e) router_scores_[e] = 1.0f / (1.0f + std::exp(-router_logits_[e]));
    } else {
      float mx = -std::numeric_limits<float>::infinity();
      for (uint64_t e = 0; e < n; ++e) mx = std::max(mx, router_logits_[e]);
      float sum = 0.0f;
      for (uint64_t e = 0; e < n; ++e) {
        router_scores_[e] = std::exp(router_logits_[e] - mx);
        sum += router_scores_[e];
      }
      for (uint64_t e = 0; e < n; ++e) router_scores_[e] = router_scores_[e] / sum;
    }
    // The bias only steers which experts are selected. The weights come from the unbiased scores.
    std::vector<float> sel(router_scores_);
    if (lr.correction_bias)
      for (uint64_t e = 0; e < n; ++e) sel[e] += (*lr.correction_bias)[e];
    ids = select_topk(sel, k);
    weights.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      TALVEK_CHECK_INDEX(ids[i], router_scores_.size());
      weights[i] = router_scores_[ids[i]];
    }
    // Renormalisation is skipped when the chosen scores sum to zero.
    if (rc.norm_topk_prob) {
      float sum = 0.0f;
      for (float w : weights) sum += w;
      if (sum > 0.0f)
        for (float& w : weights) w = w / sum;
    }
  }

  // The output is cleared before the remaining checks, so any later error leaves zeros in out.
  std::memset(out, 0, h * 2);
  if (auto c = check_expert_ids(*store_, ids); !c) return std::unexpected(c.error());
  if (!sync_.ready) return runtime_error("Scratch not initialized");
  if (auto c = check_cpu_experts(*store_); !c) return std::unexpected(c.error());
  // A native GGUF store without its scratch leaves the output zero.
  std::fill(output_buf_.begin(), output_buf_.end(), 0.0f);
  token_forward(*store_, layer, std::span(x16, h), ids, weights, output_buf_, sync_, options(true));
  // Converts the f32 accumulator to BF16, writing at most h values.
  for (uint64_t j = 0; j < h && j < output_buf_.size(); ++j) out[j] = f32_to_bf16(output_buf_[j]);
  return {};
}

}  // namespace talvek
