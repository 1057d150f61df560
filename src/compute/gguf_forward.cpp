/*
 * Computes native GGUF experts for one token and combines them into a MoE layer output. A product
 * takes the integer path (activation quantized into blocks of 32 with scales and sums) when the
 * weight type has an active integer kernel and its input width divides by 32. Otherwise it takes
 * the float path on widened BF16 values. moe_forward_gguf runs the routed experts either serially
 * on one scratch or in parallel on one scratch per expert. It then adds their outputs with their
 * weights in id order, and adds the shared expert last.
 */
#include "compute/gguf_forward.hpp"

#include <bit>
#include <cmath>

#include "compute/layer_steps.hpp"
#include "compute/expert_schedule.hpp"
#include "core/errors.hpp"
#include "core/pool.hpp"
#include "kernels/gguf_matvec.hpp"

namespace talvek {

namespace {

// Blocks of 32, rounded up: 100 values need 4 scale and sum slots.
uint64_t blocks32(uint64_t n) { return (n + 31) / 32; }

template <class T>
void fit(AVec<T>& v, uint64_t n) {
  v.resize(n, T{});
}

}  // namespace

GgufScratch GgufScratch::create(uint64_t hidden, uint64_t inter) {
  GgufScratch s;
  s.resize(hidden, inter);
  return s;
}

void GgufScratch::resize(uint64_t hidden, uint64_t inter) {
  fit(input_q, hidden);
  fit(input_scales, blocks32(hidden));
  fit(input_sums, blocks32(hidden));
  fit(input_f32, hidden);
  fit(gate_out, inter);
  fit(up_out, inter);
  fit(hidden_act, inter);
  fit(act_q, inter);
  fit(act_scales, blocks32(inter));
  fit(act_sums, blocks32(inter));
  fit(output, hidden);
}

// Both the weight type and the width decide: a type with an integer kernel still takes the float
// path when K = 100.
bool gguf_int_path(GgmlType type, uint64_t cols) { return gguf_int_kernel_active(type) && cols % 32 == 0; }

// Uses the C library's exp, so g = 0 gives 0 whatever up holds.
void gguf_silu_mul(std::span<const float> gate, std::span<const float> up, std::span<float> out) {
  TALVEK_CHECK_EQ(up.size(), gate.size());
  TALVEK_CHECK_EQ(out.size(), gate.size());
  for (std::size_t i = 0; i < gate.size(); ++i) {
    const float g = gate[i];
    out[i] = (g / (1.0f + std::exp(-g))) * up[i];
  }
}

// BF16 is the top half of an f32, so shifting its 16 bits left gives the float exactly: 0x3F80
// becomes 0x3F800000, which is 1.0.
void gguf_widen(std::span<const uint16_t> activation, std::span<float> out) {
  TALVEK_CHECK_EQ(out.size(), activation.size());
  for (std::size_t i = 0; i < activation.size(); ++i)
    out[i] = std::bit_cast<float>(static_cast<uint32_t>(activation[i]) << 16);
}

void expert_forward_gguf(const GgufExpertWeights& e, std::span<const uint16_t> activation, uint64_t K,
                         GgufScratch& s) {
  const uint64_t N = e.intermediate_size;
  TALVEK_CHECK_EQ(activation.size(), K);
  // Fits the scratch to this expert's K and N before any step writes into it.
  s.resize(K, N);
  const GgmlMatrix gate{e.gate_up_type, e.gate_data, N, K}, up{e.gate_up_type, e.up_data, N, K};
  const GgmlMatrix down{e.down_type, e.down_data, K, N};
  if (gguf_int_path(e.gate_up_type, K)) {
    gguf_quantize_blocks(activation, s.input_q, s.input_scales, s.input_sums);
    const BlockActivation x{s.input_q, s.input_scales, s.input_sums};
    gguf_matvec_int(gate, x, s.gate_out);
    gguf_matvec_int(up, x, s.up_out);
  } else {
    gguf_widen(activation, s.input_f32);
    gguf_matvec_f32(gate, s.input_f32, s.gate_out);
    gguf_matvec_f32(up, s.input_f32, s.up_out);
  }
  gguf_silu_mul(s.gate_out, s.up_out, s.hidden_act);
  if (gguf_int_path(e.down_type, N)) {
    gguf_quantize_blocks(std::span<const float>(s.hidden_act), s.act_q, s.act_scales, s.act_sums);
    gguf_matvec_int(down, {s.act_q, s.act_scales, s.act_sums}, s.output);
  } else {
    gguf_matvec_f32(down, s.hidden_act, s.output);
  }
}

void moe_forward_gguf(const WeightStore& store, uint64_t layer_idx, std::span<const uint16_t> activation,
                      std::span<const uint64_t> ids, std::span<const float> weights, std::span<float> output,
                      GgufScratch& scratch, std::span<GgufScratch> pool, GgufScratch* shared, bool parallel,
                      const numa::NumaExpertMap* numa_map, const numa::Api& numa_api) {
  TALVEK_CHECK_EQ(weights.size(), ids.size());
  const uint64_t h = store.config.hidden_size;
  TALVEK_CHECK_EQ(activation.size(), h);
  TALVEK_CHECK_EQ(output.size(), activation.size());
  for (float& v : output) v = 0.0f;
  TALVEK_CHECK_INDEX(layer_idx, store.experts_gguf.size());
  const auto& layer = store.experts_gguf[layer_idx];
  auto accumulate = [&](const AVec<float>& expert_out, float weight) { add_weighted(output, expert_out, weight); };

  // The parallel path needs a scratch for every id, because item i writes pool[i] and the weighted
  // sums are taken afterwards in id order. This gives the same bits as the serial path.
  if (parallel && pool.size() >= ids.size()) {
    // The GGUF kernels have no split form: an expert runs on one thread.
    const ExpertSchedule schedule{parallel, numa_map, &numa_api, layer_idx};
    run_experts(ids, schedule, [&](std::size_t i, std::size_t, bool) {
      expert_forward_gguf(expert_at(layer, ids[i]), activation, h, pool[i]);
    });
    for (std::size_t i = 0; i < ids.size(); ++i) accumulate(pool[i].output, weights[i]);
  } else {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      expert_forward_gguf(expert_at(layer, ids[i]), activation, h, scratch);
      accumulate(scratch.output, weights[i]);
    }
  }

  if (layer_idx < store.shared_experts_gguf.size() && shared != nullptr) {
    expert_forward_gguf(store.shared_experts_gguf[layer_idx], activation, h, *shared);
    add_shared(output, shared->output, store.config.routed_scaling_factor);
  }
}

}  // namespace talvek
