#include "compute/layer_forward.hpp"

#include <algorithm>

#include "compute/moe_forward.hpp"
#include "core/bf16.hpp"
#include "core/errors.hpp"

namespace talvek {

LayerPath choose_layer_path(const WeightStore& store, std::size_t tokens) {
  if (!store.experts_gguf.empty()) return tokens >= 2 ? LayerPath::NativeGgufBatched : LayerPath::NativeGguf;
  if (store.experts_cpu.empty()) {
    if (store.experts_gpu.empty()) internal_error("No experts loaded for the layer forward");
    // Marlin bytes are not a CPU layout.
    internal_error("CPU experts not loaded");
  }
  return tokens >= 2 ? LayerPath::Batched : LayerPath::OneToken;
}

LayerScratch LayerScratch::create(const WeightStore& store, bool with_shared) {
  const ModelConfig& cfg = store.config;
  const uint64_t h = cfg.hidden_size, i = cfg.moe_intermediate_size, k = cfg.num_experts_per_tok, gs = store.group_size;
  const uint64_t si = cfg.n_shared_experts * i;
  LayerScratch s;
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
  s.row.assign(h, 0.0f);
  return s;
}

void token_forward(const WeightStore& store, uint64_t layer, std::span<const uint16_t> hidden,
                   std::span<const uint64_t> ids, std::span<const float> weights, std::span<float> output,
                   LayerScratch& s, const LayerOptions& o) {
  switch (choose_layer_path(store, 1)) {
    case LayerPath::NativeGguf:
    case LayerPath::NativeGgufBatched:
      TALVEK_CHECK(s.gguf_main.has_value(), "GGUF scratch not initialized");
      moe_forward_gguf(store, layer, hidden, ids, weights, output, *s.gguf_main, s.gguf_pool,
                       o.with_shared && s.gguf_shared ? &*s.gguf_shared : nullptr, o.parallel, o.numa);
      return;
    case LayerPath::OneToken:
    case LayerPath::Batched:
      TALVEK_CHECK(s.main.has_value(), "Scratch not initialized");
      moe_forward_unified(store, layer, hidden, ids, weights, output, *s.main, s.pool,
                          o.with_shared && s.shared ? &*s.shared : nullptr, o.parallel, o.numa);
      return;
  }
}

void tokens_forward(const WeightStore& store, uint64_t layer, const uint16_t* act, const int32_t* ids,
                    const float* weights, uint64_t batch, uint64_t topk, uint16_t* out, LayerScratch& s,
                    const LayerOptions& o) {
  const LayerPath path = choose_layer_path(store, batch);
  if ((path == LayerPath::NativeGguf || path == LayerPath::NativeGgufBatched) && !s.gguf_main) return;
  const uint64_t h = store.config.hidden_size;
  if (path == LayerPath::Batched || path == LayerPath::NativeGgufBatched) {
    if (s.rows.size() < batch * h) s.rows.resize(batch * h);
    const std::span<float> rows(s.rows.data(), batch * h);
    const auto hidden = std::span(act, batch * h);
    const auto id_span = std::span(ids, batch * topk);
    const auto weight_span = std::span(weights, batch * topk);
    if (path == LayerPath::Batched)
      moe_forward_batched(store, layer, batch, topk, hidden, id_span, weight_span, rows, s.batch,
                          o.with_shared && s.shared.has_value(), o.parallel, o.numa);
    else
      moe_forward_gguf_batched(store, layer, batch, topk, hidden, id_span, weight_span, rows, s.gguf_batch,
                               o.with_shared && s.gguf_shared.has_value(), o.parallel, o.numa);
    for (uint64_t j = 0; j < batch * h; ++j) out[j] = f32_to_bf16(rows[j]);
    return;
  }
  s.row.resize(h);
  for (uint64_t t = 0; t < batch; ++t) {
    s.ids.clear();
    s.weights.clear();
    for (uint64_t j = 0; j < topk; ++j) {
      const int32_t id = ids[t * topk + j];
      if (id < 0) continue;
      s.ids.push_back(static_cast<uint64_t>(id));
      s.weights.push_back(weights[t * topk + j]);
    }
    if (s.ids.empty()) continue;
    std::fill(s.row.begin(), s.row.end(), 0.0f);
    token_forward(store, layer, std::span(act + t * h, h), s.ids, s.weights, s.row, s, o);
    for (uint64_t j = 0; j < h; ++j) out[t * h + j] = f32_to_bf16(s.row[j]);
  }
}

}  // namespace talvek
