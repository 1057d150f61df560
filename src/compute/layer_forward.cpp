/*
 * Runs one MoE layer of CPU-layout experts over a batch of BF16 token rows, and hosts the
 * one-token and BF16-output entry points built on it. forward_rows does the work: it groups the
 * (token, slot) pairs by expert and quantizes each needed token's input once. for_each_expert then
 * runs each distinct expert once over its gathered tokens into pair_out. Each token's weighted
 * rows are added in slot order, and the scaled shared expert is added last. layer_forward cuts the
 * batch into chunks of kLayerChunkTokens, and token_forward and tokens_forward adapt their inputs
 * to it; every buffer lives in a LayerScratch that only grows.
 */
#include "compute/layer_forward.hpp"

#include <algorithm>

#include "compute/expert_schedule.hpp"
#include "compute/layer_steps.hpp"
#include "core/bf16.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"

namespace talvek {

namespace {

template <class T>
void grow(AVec<T>& v, std::size_t n) {
  // Grows only: a smaller request keeps the larger buffer, so a size seen before allocates
  // nothing.
  if (v.size() < n) v.resize(n);
}

const ExpertLayer& cpu_layer(const WeightStore& store, uint64_t layer) {
  // Called for its check alone: a store without CPU experts stops here with an internal error
  // before the index check, and the returned path is not used.
  choose_layer_path(store, 1);
  TALVEK_CHECK_INDEX(layer, store.experts_cpu.size());
  const ExpertLayer& l = store.experts_cpu[layer];
  TALVEK_CHECK(!l.empty(), "layer {} has no experts", layer);
  return l;
}

// The rows of `x` (of `buf`) for one expert's tokens: a single token is read
// where it lies, several are gathered into the task's buffer.
template <class TokenOf>
QAct expert_input(const ActBuffer& buf, std::size_t n, TokenOf token_of, ActBuffer& gathered) {
  // A single token needs no copy, since the view points at its row in the shared buffer. With n =
  // 3, rows token_of(0..2) are copied into rows 0..2 of `gathered`, so the expert sees contiguous
  // inputs.
  if (n == 1) return buf.view(token_of(0), 1);
  gathered.fit(buf.rule, buf.k, n);
  for (std::size_t i = 0; i < n; ++i) gathered.copy_row(i, buf, token_of(i));
  return gathered.view(0, n);
}

// Quantizes the inputs of the tokens `rows` of `hidden` into `buf`.
void quantize_rows(std::span<const uint16_t> hidden, std::size_t width, std::span<const uint32_t> rows,
                   ActBuffer& buf, bool parallel) {
  // Row i quantizes token rows[i], reading its `width` values at rows[i] * width and writing into
  // that token's own row of buf, so chunks touch disjoint rows.
  const auto some = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) quantize_input(hidden.subspan(rows[i] * width, width), buf, rows[i]);
  };
  // Works in chunks of 16 rows; 16 rows or fewer are quantized on the calling thread even when
  // parallel is set.
  if (parallel && rows.size() > 16)
    pool::parallel_for_chunks(0, rows.size(), 16, some);
  else
    some(0, rows.size());
}

}  // namespace

LayerPath choose_layer_path(const WeightStore& store, std::size_t tokens) {
  if (store.experts_cpu.empty()) {
    if (!store.experts_gpu) internal_error("No experts loaded for the layer forward");
    // Marlin bytes are not a CPU layout.
    internal_error("CPU experts not loaded");
  }
  // Two or more tokens take the batched kernels; zero or one take the one-token kernels.
  return tokens >= 2 ? LayerPath::Batched : LayerPath::OneToken;
}

LayerScratch LayerScratch::create(const WeightStore& store, bool with_shared) {
  LayerScratch s;
  s.with_shared = with_shared;
  s.ready = true;
  const ModelConfig& cfg = store.config;
  const uint64_t h = cfg.hidden_size, k = cfg.num_experts_per_tok;
  // Reserved for at least kMaxTopk slots, so token_forward's push_back does not allocate.
  s.ids.reserve(std::max<uint64_t>(k, kMaxTopk));
  s.rows.resize(h);
  // Without CPU experts only ids and rows are sized; everything else grows on first use.
  if (store.experts_cpu.empty() || store.experts_cpu[0].empty()) return s;
  // One token's worth of everything the decode path touches.
  const ExpertLayer& l = store.experts_cpu[0];
  const Expert& e = l.experts[0];
  s.input.fit(act_rule(e.w13), h, 1);
  s.pair_out.resize(k * h);
  // There is one task per expert a token can use, at most one per pool thread and at least one.
  // With k = 8 and 32 threads this gives 8 tasks; with 4 threads it gives 4.
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(k, pool::num_threads()));
  s.tasks.resize(workers);
  for (ExpertTask& t : s.tasks) {
    t.gate_up.resize(2 * e.intermediate_size);
    t.act.fit(act_rule(e.w2), e.intermediate_size, 1);
  }
  if (with_shared && l.shared) {
    s.shared_input.fit(act_rule(l.shared->w13), h, 1);
    s.shared_task.gate_up.resize(2 * l.shared->intermediate_size);
    s.shared_task.act.fit(act_rule(l.shared->w2), l.shared->intermediate_size, 1);
    s.shared_out.resize(h);
  }
  // Builds the groups over no tokens, so their per-expert tables are sized for the layer's expert
  // count before the first call.
  s.groups.build({}, 0, 0, l.size());
  return s;
}

namespace {

// The layer forward; with `every_row`, a token without experts still gets the
// shared expert (the one-token forward's rule: an empty list gives the shared
// expert's output alone).
void forward_rows(const WeightStore& store, uint64_t layer_idx, std::size_t n_tok, std::size_t topk,
                  std::span<const uint16_t> hidden, std::span<const int32_t> ids, std::span<const float> weights,
                  std::span<float> output, LayerScratch& s, const LayerOptions& o, bool every_row) {
  const std::size_t H = store.config.hidden_size;
  check_batch_sizes(H, n_tok, topk, hidden, ids, weights, output);
  const ExpertLayer& layer = cpu_layer(store, layer_idx);
  const float limit = store.config.swiglu_limit, alpha = store.config.swiglu_alpha;
  // Zeroed first, so rows with no expert stay zero and the accumulation below starts from zero.
  std::fill(output.begin(), output.end(), 0.0f);

  TokenGroups& g = s.groups;
  g.build(ids, n_tok, topk, layer.size());
  // Listing every token makes the quantization and the shared expert also cover tokens whose slots
  // are all -1. Otherwise g.rows holds only tokens with at least one expert.
  if (every_row || o.shared_on_empty_rows) {
    g.rows.resize(n_tok);
    for (std::size_t t = 0; t < n_tok; ++t) g.rows[t] = static_cast<uint32_t>(t);
  }
  // With no token to process, the output stays zero and the shared expert is skipped.
  if (g.rows.empty()) return;

  // Every token's input, quantized once for all its experts.
  const ActRule rule = act_rule(layer.experts[0].w13);
  s.input.fit(rule, H, n_tok);
  quantize_rows(hidden, H, g.rows, s.input, o.parallel);

  // pair_out holds one hidden-wide row per (token, slot) pair; each expert writes its n rows
  // starting at its first pair p0.
  grow(s.pair_out, g.pairs * H);
  const ExpertSchedule schedule{
      .parallel = o.parallel, .numa = o.numa, .teams = o.teams, .layer = layer_idx, .split_all = o.split_all};
  for_each_expert(g, schedule, s.tasks, [&](uint32_t e, std::size_t n, std::size_t p0, ExpertTask& task, bool split) {
    const Expert& ex = expert_at(layer.experts, e);
    TALVEK_CHECK_EQ(ex.hidden_size, H);
    // Every expert must take the first expert's input form, because the inputs were quantized once
    // with that rule.
    TALVEK_CHECK(act_rule(ex.w13) == rule, "expert {} of layer {} takes another input form", e, layer_idx);
    log::trace(log::kMoe, "layer {} expert {}: {} tokens", layer_idx, e, n);
    const QAct x = expert_input(s.input, n, [&](std::size_t i) { return g.pair_token[p0 + i]; }, task.input);
    expert_forward(ex, x, task, std::span(s.pair_out.data() + p0 * H, n * H), limit, alpha, split);
  });

  if (o.counts != nullptr) o.counts->add(layer_idx, g.experts, g.count);

  // Each token's weighted outputs in its slot order.
  g.accumulate(std::span<const float>(s.pair_out.data(), g.pairs * H), weights, topk, H, output, o.parallel);

  // The shared expert, once over every token with experts.
  if (!(o.with_shared && s.with_shared && layer.shared)) return;
  const Expert& sh = *layer.shared;
  TALVEK_CHECK_EQ(sh.hidden_size, H);
  const std::size_t n = g.rows.size();
  const auto token_of = [&](std::size_t i) { return static_cast<std::size_t>(g.rows[i]); };
  QAct x;
  // The shared expert reuses the routed inputs when its form matches; otherwise the same rows are
  // quantized a second time into shared_input.
  if (act_rule(sh.w13) == rule) {
    x = expert_input(s.input, n, token_of, s.shared_task.input);
  } else {
    s.shared_input.fit(act_rule(sh.w13), H, n_tok);
    quantize_rows(hidden, H, g.rows, s.shared_input, o.parallel);
    x = expert_input(s.shared_input, n, token_of, s.shared_task.input);
  }
  grow(s.shared_out, n * H);
  expert_forward(sh, x, s.shared_task, std::span(s.shared_out.data(), n * H), limit, alpha, o.parallel);
  // For each row, output = output * routed_scaling_factor + shared, so the routed sum is scaled
  // before the shared output is added; rows outside g.rows keep their zeros.
  for (std::size_t i = 0; i < n; ++i)
    add_shared(output.subspan(g.rows[i] * H, H), std::span<const float>(s.shared_out.data() + i * H, H),
               store.config.routed_scaling_factor);
}

}  // namespace

void layer_forward(const WeightStore& store, uint64_t layer, std::size_t n_tok, std::size_t topk,
                   std::span<const uint16_t> hidden, std::span<const int32_t> ids, std::span<const float> weights,
                   std::span<float> output, LayerScratch& s, const LayerOptions& o) {
  const std::size_t H = store.config.hidden_size;
  check_batch_sizes(H, n_tok, topk, hidden, ids, weights, output);
  // Tokens are independent: a batch larger than a chunk runs chunk by chunk,
  // so the working memory stays bounded whatever the batch (each chunk still
  // reads every expert it needs once for all its tokens).
  for (std::size_t t0 = 0; t0 < n_tok || t0 == 0; t0 += kLayerChunkTokens) {
    const std::size_t n = std::min(kLayerChunkTokens, n_tok - t0);
    forward_rows(store, layer, n, topk, hidden.subspan(t0 * H, n * H), ids.subspan(t0 * topk, n * topk),
                 weights.subspan(t0 * topk, n * topk), output.subspan(t0 * H, n * H), s, o, false);
    if (n_tok == 0) break;
  }
}

void token_forward(const WeightStore& store, uint64_t layer, std::span<const uint16_t> hidden,
                   std::span<const uint64_t> ids, std::span<const float> weights, std::span<float> output,
                   LayerScratch& s, const LayerOptions& o) {
  TALVEK_CHECK_EQ(weights.size(), ids.size());
  s.ids.clear();
  for (uint64_t id : ids) {
    // Each id is checked below INT32_MAX before it is narrowed to the int32 slots the groups take.
    TALVEK_CHECK_INDEX(id, static_cast<uint64_t>(INT32_MAX));
    s.ids.push_back(static_cast<int32_t>(id));
  }
  // One token whose slots are all the given ids; every_row gives it the shared expert even when
  // ids is empty.
  forward_rows(store, layer, 1, ids.size(), hidden, s.ids, weights, output, s, o, true);
}

void tokens_forward(const WeightStore& store, uint64_t layer, const uint16_t* act, const int32_t* ids,
                    const float* weights, uint64_t batch, uint64_t topk, uint16_t* out, LayerScratch& s,
                    const LayerOptions& o) {
  const uint64_t h = store.config.hidden_size;
  // Chunking bounds s.rows to kLayerChunkTokens x hidden f32 whatever the batch.
  for (uint64_t t0 = 0; t0 < batch; t0 += kLayerChunkTokens) {
    const uint64_t n = std::min<uint64_t>(kLayerChunkTokens, batch - t0);
    grow(s.rows, n * h);
    const std::span<float> rows(s.rows.data(), n * h);
    layer_forward(store, layer, n, topk, std::span(act + t0 * h, n * h), std::span(ids + t0 * topk, n * topk),
                  std::span(weights + t0 * topk, n * topk), rows, s, o);
    // Each f32 row is narrowed to BF16 into out at the chunk's offset.
    for (uint64_t j = 0; j < n * h; ++j) out[t0 * h + j] = f32_to_bf16(rows[j]);
  }
}

}  // namespace talvek
