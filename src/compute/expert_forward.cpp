/*
 * Runs one expert over n tokens in two products. w13 gives each token's gate and up halves, the
 * SwiGLU step packs them into w2's activation form, and w2 writes the hidden-size outputs. The
 * task's buffers carry the data between steps and are only grown.
 */
#include "compute/expert_forward.hpp"

#include "compute/layer_steps.hpp"
#include "core/errors.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek {

void expert_forward(const Expert& e, const QAct& x, ExpertTask& task, std::span<float> out, float swiglu_limit,
                    float swiglu_alpha, bool split) {
  const std::size_t n = x.tokens, N = e.intermediate_size, K = e.hidden_size;
  TALVEK_CHECK_EQ(e.w13.n, 2 * N);
  TALVEK_CHECK_EQ(e.w2.n, K);
  TALVEK_CHECK_EQ(e.w13.k, K);
  TALVEK_CHECK_EQ(e.w2.k, N);
  TALVEK_CHECK_EQ(out.size(), n * K);
  if (task.gate_up.size() < n * 2 * N) task.gate_up.resize(n * 2 * N);
  const std::span<float> gate_up(task.gate_up.data(), n * 2 * N);
  product(e.w13, x, gate_up, split);
  // w2's rule decides how the N-wide activations are packed, one row per token.
  task.act.fit(act_rule(e.w2), N, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<float> gate = gate_up.subspan(i * 2 * N, N), up = gate_up.subspan(i * 2 * N + N, N);
    if (e.gate_bias) add_bias(gate, *e.gate_bias);
    if (e.up_bias) add_bias(up, *e.up_bias);
    swiglu_step(gate, up, swiglu_limit, swiglu_alpha, task.act, i);
  }
  product(e.w2, task.act.view(0, n), out, split);
  if (e.down_bias)
    for (std::size_t i = 0; i < n; ++i) add_bias(out.subspan(i * K, K), *e.down_bias);
}

}  // namespace talvek
