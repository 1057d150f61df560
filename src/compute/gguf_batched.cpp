/*
 * Runs a batch of tokens through one GGUF MoE layer, expert by expert. The (token, slot) pairs are
 * grouped by expert, and when the hidden width divides by 32, each routed token's activation is
 * quantized once into the call's scratch. Each expert copies its tokens' blocks into its task
 * scratch, runs gate, up, SiLU and down over all of them, and writes one row per pair into
 * pair_out. accumulate folds those rows into each token's output, and the shared expert runs last
 * over every routed token.
 */
#include "compute/gguf_batched.hpp"

#include <algorithm>
#include <cstring>

#include "compute/expert_schedule.hpp"
#include "compute/layer_steps.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "kernels/gguf_matvec.hpp"

namespace talvek {

namespace {

// Only grows, so a buffer sized by a larger earlier call is kept as is.
template <class T>
void grow(AVec<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// One expert over n tokens: token i is token_of(i) of the call, whose BF16
// activation is hidden[token × K ...] and whose blocks (when K is a multiple
// of 32) are in the call's scratch. Row i of `out` (K values) gets what
// expert_forward_gguf gives that token. `split` spreads the products' row
// chunks over the pool.
template <class TokenOf>
void expert_forward_rows(const GgufExpertWeights& e, std::size_t K, std::size_t n, TokenOf token_of,
                         std::span<const uint16_t> hidden, const GgufBatchScratch& s, GgufBatchTaskScratch& ts,
                         std::span<float> out, bool split) {
  // kb and nb are the block counts of the input and of the intermediate activation. The integer
  // paths are taken only when these widths divide by 32.
  const std::size_t N = e.intermediate_size, kb = K / 32, nb = N / 32;
  ts.fit(n, K, N);
  const GgmlMatrix gate{e.gate_up_type, e.gate_data, N, K}, up{e.gate_up_type, e.up_data, N, K};
  const GgmlMatrix down{e.down_type, e.down_data, K, N};
  const std::span<float> gate_out(ts.gate.data(), n * N), up_out(ts.up.data(), n * N), act(ts.act.data(), n * N);
  // The integer path needs K divisible by 32, the same test under which the call filled s.xq, so
  // the blocks being copied exist. For example, K = 4096 gives kb = 128 blocks per token.
  if (gguf_int_path(e.gate_up_type, K)) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t t = token_of(i);
      // Gathering the tokens' rows makes them contiguous, because the batched product reads row i
      // of x for token i.
      std::memcpy(ts.xq.data() + i * K, s.xq.data() + t * K, K * sizeof(int16_t));
      std::memcpy(ts.xs.data() + i * kb, s.xs.data() + t * kb, kb * sizeof(float));
      std::memcpy(ts.xsum.data() + i * kb, s.xsum.data() + t * kb, kb * sizeof(int32_t));
    }
    const BlockBatch x{{ts.xq.data(), n * K}, {ts.xs.data(), n * kb}, {ts.xsum.data(), n * kb}, n};
    gguf_matmul_int(gate, x, gate_out, split);
    gguf_matmul_int(up, x, up_out, split);
  } else {
    // The generic product takes one token at a time, so one widened row of K floats is reused for
    // every token.
    const std::span<float> xf(ts.input_f32.data(), K);
    for (std::size_t i = 0; i < n; ++i) {
      gguf_widen(hidden.subspan(token_of(i) * K, K), xf);
      gguf_matvec_f32(gate, xf, gate_out.subspan(i * N, N));
      gguf_matvec_f32(up, xf, up_out.subspan(i * N, N));
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    gguf_silu_mul(gate_out.subspan(i * N, N), up_out.subspan(i * N, N), act.subspan(i * N, N));
  // The down matrix decides separately, by N, whether its input is requantized into blocks.
  if (gguf_int_path(e.down_type, N)) {
    for (std::size_t i = 0; i < n; ++i)
      gguf_quantize_blocks(std::span<const float>(act.subspan(i * N, N)), std::span(ts.act_q.data() + i * N, N),
                           std::span(ts.act_s.data() + i * nb, nb), std::span(ts.act_sum.data() + i * nb, nb));
    const BlockBatch a{{ts.act_q.data(), n * N}, {ts.act_s.data(), n * nb}, {ts.act_sum.data(), n * nb}, n};
    gguf_matmul_int(down, a, out, split);
  } else {
    for (std::size_t i = 0; i < n; ++i) gguf_matvec_f32(down, act.subspan(i * N, N), out.subspan(i * K, K));
  }
}

}  // namespace

void GgufBatchTaskScratch::fit(std::size_t n, std::size_t hidden, std::size_t inter) {
  grow(xq, n * hidden);
  grow(xs, n * (hidden / 32));
  grow(xsum, n * (hidden / 32));
  grow(gate, n * inter);
  grow(up, n * inter);
  grow(act, n * inter);
  grow(act_q, n * inter);
  grow(act_s, n * (inter / 32));
  grow(act_sum, n * (inter / 32));
  grow(input_f32, hidden);
}

void moe_forward_gguf_batched(const WeightStore& store, uint64_t layer_idx, std::size_t n_tok, std::size_t topk,
                              std::span<const uint16_t> hidden, std::span<const int32_t> ids,
                              std::span<const float> weights, std::span<float> output, GgufBatchScratch& s,
                              bool with_shared, bool parallel, const numa::NumaExpertMap* numa_map,
                              const numa::Api& numa_api) {
  const std::size_t H = store.config.hidden_size;
  check_batch_sizes(H, n_tok, topk, hidden, ids, weights, output);
  TALVEK_CHECK_INDEX(layer_idx, store.experts_gguf.size());
  const auto& layer = store.experts_gguf[layer_idx];
  std::fill(output.begin(), output.end(), 0.0f);

  TokenGroups& g = s.groups;
  g.build(ids, n_tok, topk, layer.size());
  // With no routed token, output stays zero from the fill above and no expert runs.
  if (g.rows.empty()) return;

  // Every token's activation blocks, once (the one-token forward makes the
  // same blocks in each expert it runs).
  const std::size_t hb = H / 32;
  // Only routed tokens (g.rows) are quantized, each at its own token offset, so the rows of s.xq
  // for unrouted tokens are left as they were.
  if (H % 32 == 0) {
    grow(s.xq, n_tok * H);
    grow(s.xs, n_tok * hb);
    grow(s.xsum, n_tok * hb);
    const auto quantize_rows = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t t = g.rows[i];
        gguf_quantize_blocks(hidden.subspan(t * H, H), std::span(s.xq.data() + t * H, H),
                             std::span(s.xs.data() + t * hb, hb), std::span(s.xsum.data() + t * hb, hb));
      }
    };
    // Rows are spread over the pool in chunks. Each row writes only the slices at its token's
    // offset, so the split leaves the result unchanged.
    if (parallel)
      pool::parallel_for_chunks(0, g.rows.size(), 16, quantize_rows);
    else
      quantize_rows(0, g.rows.size());
  }

  grow(s.pair_out, g.pairs * H);
  const ExpertSchedule schedule{parallel, numa_map, &numa_api, layer_idx};
  // The callback gets expert e, its n tokens and p0, the first of its pairs. It writes only rows
  // p0 to p0 + n - 1 of pair_out, taking its tokens from pair_token at the same positions.
  for_each_expert(g, schedule, s.tasks, [&](uint32_t e, std::size_t n, std::size_t p0, GgufBatchTaskScratch& ts,
                                             bool split) {
    log::trace(log::kMoe, "layer {} GGUF expert {}: {} tokens", layer_idx, e, n);
    expert_forward_rows(
        expert_at(layer, e), H, n, [&](std::size_t i) { return g.pair_token[p0 + i]; }, hidden, s, ts,
        std::span(s.pair_out.data() + p0 * H, n * H), split);
  });

  g.accumulate(std::span<const float>(s.pair_out.data(), g.pairs * H), weights, topk, H, output, parallel);

  // The shared expert, once over every token with experts.
  if (with_shared && layer_idx < store.shared_experts_gguf.size()) {
    const GgufExpertWeights& sh = store.shared_experts_gguf[layer_idx];
    const std::size_t n = g.rows.size();
    grow(s.shared_out, n * H);
    // The shared expert sees every routed token as one batch, with row i standing for token
    // g.rows[i]. It splits its products over the pool when parallel is set.
    expert_forward_rows(
        sh, H, n, [&](std::size_t i) { return g.rows[i]; }, hidden, s, s.shared,
        std::span(s.shared_out.data(), n * H), parallel);
    for (std::size_t i = 0; i < n; ++i)
      add_shared(output.subspan(g.rows[i] * H, H), std::span<const float>(s.shared_out.data() + i * H, H),
                 store.config.routed_scaling_factor);
  }
}

}  // namespace talvek
