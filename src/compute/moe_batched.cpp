/*
 * Runs a batch of tokens through one MoE layer of CPU-layout experts with the batched integer
 * kernels. moe_forward_batched groups the (token, slot) pairs by expert and quantizes each token
 * with experts once into the BatchScratch. It hands each expert to for_each_expert, whose task
 * copies its tokens' rows into a BatchTaskScratch (gather_inputs) and runs expert_forward_rows
 * into that expert's block of pair_out. The groups then add each token's weighted rows in slot
 * order, and the shared expert runs on every token with experts. Buffers are grown, never shrunk.
 */
#include "compute/moe_batched.hpp"

#include <algorithm>
#include <cstring>

#include "compute/activation.hpp"
#include "compute/layer_steps.hpp"
#include "compute/expert_schedule.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "kernels/act_quant.hpp"
#include "kernels/matmul_batched.hpp"
#include "compute/expert_matrices.hpp"

namespace talvek {

namespace {

template <class T>
void grow(AVec<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// One expert over n tokens whose quantized inputs are in ts.xq / ts.xs: the
// n rows of `out` (hidden values each) get what expert_forward_unified gives
// each token.
void expert_forward_rows(const UnifiedExpertWeights& e, std::size_t n, BatchTaskScratch& ts, std::span<float> out,
                         float limit, float alpha, bool parallel) {
  // Scales come one per gs values, so a row of K inputs has K / gs scales and a row of N
  // activations has N / gs; with N = 1024 and gs = 32, that is 32 scales per row.
  const std::size_t N = e.intermediate_size, K = e.hidden_size, gs = e.group_size;
  TALVEK_CHECK_NONZERO(gs);
  // split selects the pool-parallel batched kernel; otherwise one thread runs the product.
  const auto batched = parallel ? &matmul_batched_parallel : &matmul_batched;
  std::span<float> gate_up(ts.gate_up.data(), n * 2 * N);
  // Row i of gate_up holds 2N values, gate in the first N and up in the next N, as the per-token
  // split below assumes.
  batched(w13_matrix(e), {std::span(ts.xq.data(), n * K), std::span(ts.xs.data(), n * (K / gs)), n}, gate_up);
  for (std::size_t i = 0; i < n; ++i) {
    std::span<float> gate = gate_up.subspan(i * 2 * N, N), up = gate_up.subspan(i * 2 * N + N, N);
    if (e.gate_bias) add_bias(gate, *e.gate_bias);
    if (e.up_bias) add_bias(up, *e.up_bias);
    // Each token's SwiGLU output is quantized into its own act_q row, so the down product runs as
    // one batch over all n rows.
    swiglu_quantize(gate, up, gs, limit, alpha, std::span(ts.act_q.data() + i * N, N),
                    std::span(ts.act_s.data() + i * (N / gs), N / gs));
  }
  batched(w2_matrix(e), {std::span(ts.act_q.data(), n * N), std::span(ts.act_s.data(), n * (N / gs)), n}, out);
  if (e.down_bias)
    for (std::size_t i = 0; i < n; ++i) add_bias(out.subspan(i * K, K), *e.down_bias);
}

// Copies the quantized inputs of the listed tokens into ts.
template <class TokenOf>
void gather_inputs(const BatchScratch& s, std::size_t n, TokenOf token_of, std::size_t hidden, std::size_t in_groups,
                   BatchTaskScratch& ts) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t t = token_of(i);
    // Row i of the task buffers takes token t's hidden values and in_groups scales, so the expert
    // sees its tokens contiguous in pair order.
    std::memcpy(ts.xq.data() + i * hidden, s.xq.data() + t * hidden, hidden * sizeof(int16_t));
    std::memcpy(ts.xs.data() + i * in_groups, s.xs.data() + t * in_groups, in_groups * sizeof(float));
  }
}

}  // namespace

// Sizes the buffers for n rows. It is called before each expert's run, because n and the
// intermediate width change from expert to expert.
void BatchTaskScratch::fit(std::size_t n, std::size_t hidden, std::size_t inter, std::size_t gs) {
  grow(xq, n * hidden);
  grow(xs, n * (hidden / gs));
  grow(gate_up, n * 2 * inter);
  grow(act_q, n * inter);
  grow(act_s, n * (inter / gs));
}

void moe_forward_batched(const WeightStore& store, uint64_t layer_idx, std::size_t n_tok, std::size_t topk,
                         std::span<const uint16_t> hidden, std::span<const int32_t> ids,
                         std::span<const float> weights, std::span<float> output, BatchScratch& s, bool with_shared,
                         bool parallel, const numa::NumaExpertMap* numa_map, const numa::Api& numa_api) {
  const std::size_t H = store.config.hidden_size, gs = store.group_size;
  TALVEK_CHECK_NONZERO(gs);
  check_batch_sizes(H, n_tok, topk, hidden, ids, weights, output);
  TALVEK_CHECK_INDEX(layer_idx, store.experts_cpu.size());
  const ExpertLayer& layer = store.experts_cpu[layer_idx];
  // in_groups = H / gs; for example, H = 4096 and gs = 128 give 32 scales per token.
  const std::size_t E = layer.size(), in_groups = H / gs;
  const float limit = store.config.swiglu_limit, alpha = store.config.swiglu_alpha;
  // Zeroed so rows without ids come out zero, including on the early return below.
  std::fill(output.begin(), output.end(), 0.0f);

  TokenGroups& g = s.groups;
  g.build(ids, n_tok, topk, E);
  if (g.rows.empty()) return;

  // Every token's input, quantized once.
  grow(s.xq, n_tok * H);
  grow(s.xs, n_tok * in_groups);
  grow(s.pair_out, g.pairs * H);
  const auto quantize_rows = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // Only tokens with experts are quantized, each at its own token offset, so s.xq and s.xs are
      // indexed by token number.
      const std::size_t t = g.rows[i];
      quantize_activation_int16(hidden.subspan(t * H, H), gs, std::span(s.xq.data() + t * H, H),
                                std::span(s.xs.data() + t * in_groups, in_groups));
    }
  };
  if (parallel)
    pool::parallel_for_chunks(0, g.rows.size(), 16, quantize_rows);
  else
    quantize_rows(0, g.rows.size());

  const ExpertSchedule schedule{parallel, numa_map, &numa_api, layer_idx};
  for_each_expert(g, schedule, s.tasks, [&](uint32_t e, std::size_t n, std::size_t p0, BatchTaskScratch& ts,
                                             bool split) {
    const UnifiedExpertWeights& ex = expert_at(layer, e);
    TALVEK_CHECK_EQ(ex.hidden_size, H);
    TALVEK_CHECK_EQ(ex.group_size, gs);
    log::trace(log::kMoe, "layer {} expert {}: {} tokens", layer_idx, e, n);
    // The task is fitted before the gather, because the same task buffers serve experts of
    // different sizes.
    ts.fit(n, H, ex.intermediate_size, gs);
    gather_inputs(s, n, [&](std::size_t i) { return g.pair_token[p0 + i]; }, H, in_groups, ts);
    expert_forward_rows(ex, n, ts, std::span(s.pair_out.data() + p0 * H, n * H), limit, alpha, split);
  });

  // Each token's weighted outputs in its slot order.
  g.accumulate(std::span<const float>(s.pair_out.data(), g.pairs * H), weights, topk, H, output, parallel);

  // The shared expert, once over every token with experts.
  if (with_shared && layer_idx < store.shared_experts_cpu.size()) {
    const UnifiedExpertWeights& sh = store.shared_experts_cpu[layer_idx];
    TALVEK_CHECK_EQ(sh.group_size, gs);
    const std::size_t n = g.rows.size();
    s.shared.fit(n, H, sh.intermediate_size, gs);
    grow(s.shared_out, n * H);
    gather_inputs(s, n, [&](std::size_t i) { return g.rows[i]; }, H, in_groups, s.shared);
    expert_forward_rows(sh, n, s.shared, std::span(s.shared_out.data(), n * H), limit, alpha, parallel);
    for (std::size_t i = 0; i < n; ++i)
      add_shared(output.subspan(g.rows[i] * H, H), std::span<const float>(s.shared_out.data() + i * H, H),
                 store.config.routed_scaling_factor);
  }
}

}  // namespace talvek
