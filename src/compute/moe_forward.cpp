/*
 * Runs one token through experts in the CPU layout. expert_forward_unified computes one expert
 * from an already quantized input: the w13 product, optional biases, SwiGLU with re-quantization
 * and the w2 product, leaving the result in the scratch's output. moe_forward_unified quantizes
 * the token once, then runs its listed experts either on per-slot scratches of the pool or one
 * after another on the main scratch. It sums their weighted outputs in slot order and adds the
 * scaled shared expert, which gets a copy of the same quantized input.
 */
#include "compute/moe_forward.hpp"

#include "core/errors.hpp"
#include "core/pool.hpp"
#include "compute/activation.hpp"
#include "compute/layer_steps.hpp"
#include "kernels/act_quant.hpp"
#include "kernels/matmul.hpp"
#include "compute/expert_matrices.hpp"
#include "compute/expert_schedule.hpp"

namespace talvek {

namespace {

template <class T>
std::span<T> prefix(std::span<T> s, std::size_t n) {
  // When n exceeds the span this stops with an index error, so an undersized scratch is never read
  // past its end.
  if (n > s.size()) TALVEK_CHECK_INDEX(n - 1, s.size());
  return s.first(n);
}

// Moves the quantized input out of the main scratch for the call and puts it
// back whatever way the call ends.
struct BorrowedInput {
  ExpertScratch& s;
  AVec<int16_t> q;
  AVec<float> scales;
  explicit BorrowedInput(ExpertScratch& scratch)
      : s(scratch), q(std::move(scratch.input_q)), scales(std::move(scratch.input_scales)) {}
  // Runs on every exit, including unwinding, so the scratch gets its buffers back for the next
  // call.
  ~BorrowedInput() {
    s.input_q = std::move(q);
    s.input_scales = std::move(scales);
  }
  BorrowedInput(const BorrowedInput&) = delete;
  BorrowedInput& operator=(const BorrowedInput&) = delete;
};


}  // namespace

void expert_forward_unified(const UnifiedExpertWeights& e, std::span<const int16_t> input_q,
                            std::span<const float> input_scales, ExpertScratch& s, float swiglu_limit,
                            float swiglu_alpha, bool parallel) {
  const std::size_t N = e.intermediate_size, K = e.hidden_size, gs = e.group_size;
  const auto matmul_of = parallel ? &matmul_parallel : &matmul;
  // The first N values are gate and the next N are up, so the scratch must hold at least 2N.
  std::span<float> gate_up = prefix(std::span<float>(s.gate_up_out), 2 * N);
  matmul_of(w13_matrix(e), {input_q, input_scales}, gate_up);

  std::span<float> gate = gate_up.first(N), up = gate_up.subspan(N, N);
  if (e.gate_bias) add_bias(gate, *e.gate_bias);
  if (e.up_bias) add_bias(up, *e.up_bias);

  TALVEK_CHECK_NONZERO(gs);
  std::span<int16_t> act_q = prefix(std::span<int16_t>(s.act_q), N);
  // One scale per gs activations; for example, N = 2048 and gs = 128 give 16 scales.
  std::span<float> act_scales = prefix(std::span<float>(s.act_scales), N / gs);
  swiglu_quantize(gate, up, gs, swiglu_limit, swiglu_alpha, act_q, act_scales);

  std::span<float> out = prefix(std::span<float>(s.output), K);
  matmul_of(w2_matrix(e), {act_q, act_scales}, out);
  if (e.down_bias) add_bias(out, *e.down_bias);
}

void moe_forward_unified(const WeightStore& store, uint64_t layer_idx, std::span<const uint16_t> hidden,
                         std::span<const uint64_t> ids, std::span<const float> weights, std::span<float> output,
                         ExpertScratch& scratch, std::span<ExpertScratch> pool, ExpertScratch* shared, bool parallel,
                         const numa::NumaExpertMap* numa_map, const numa::Api& numa_api) {
  TALVEK_CHECK_EQ(weights.size(), ids.size());
  TALVEK_CHECK_EQ(hidden.size(), store.config.hidden_size);
  TALVEK_CHECK_EQ(output.size(), hidden.size());

  const float limit = store.config.swiglu_limit, alpha = store.config.swiglu_alpha;
  TALVEK_CHECK_NONZERO(scratch.group_size);
  // The input is quantized into the scratch's own buffers before they are borrowed, so that
  // storage is reused from call to call.
  quantize_activation_int16(hidden, scratch.group_size, scratch.input_q, scratch.input_scales);
  BorrowedInput in(scratch);
  const std::span<const int16_t> xq(in.q);
  const std::span<const float> xs(in.scales);

  for (float& v : output) v = 0.0f;
  TALVEK_CHECK_INDEX(layer_idx, store.experts_cpu.size());
  const ExpertLayer& layer = store.experts_cpu[layer_idx];

  // The pooled path needs one scratch per slot, because expert i writes pool[i].output; with fewer
  // scratches the experts run serially.
  if (parallel && pool.size() >= ids.size()) {
    const ExpertSchedule schedule{parallel, numa_map, &numa_api, layer_idx};
    run_experts(ids, schedule, [&](std::size_t i, std::size_t, bool split) {
      expert_forward_unified(expert_at(layer, ids[i]), xq, xs, pool[i], limit, alpha, split);
    });
    // Summed afterwards in slot order, one add_weighted per slot, so the result rounds exactly as
    // the serial branch does.
    for (std::size_t i = 0; i < ids.size(); ++i) add_weighted(output, pool[i].output, weights[i]);
  } else {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      expert_forward_unified(expert_at(layer, ids[i]), xq, xs, scratch, limit, alpha, false);
      // Added at once, because the next expert overwrites scratch.output.
      add_weighted(output, scratch.output, weights[i]);
    }
  }

  // The shared scratch receives a copy of the token's quantized input, so its buffers must already
  // have the same lengths.
  if (layer_idx < store.shared_experts_cpu.size() && shared != nullptr) {
    TALVEK_CHECK_EQ(shared->input_q.size(), in.q.size());
    TALVEK_CHECK_EQ(shared->input_scales.size(), in.scales.size());
    std::copy(in.q.begin(), in.q.end(), shared->input_q.begin());
    std::copy(in.scales.begin(), in.scales.end(), shared->input_scales.begin());
    expert_forward_unified(store.shared_experts_cpu[layer_idx], shared->input_q, shared->input_scales, *shared, limit,
                           alpha, parallel);
    // output = output * routed_scaling_factor + shared->output.
    add_shared(output, shared->output, store.config.routed_scaling_factor);
  }
}

}  // namespace talvek
