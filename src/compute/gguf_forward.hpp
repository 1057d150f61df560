// One token through one MoE layer whose experts are raw GGML blocks (the
// native GGUF form): each expert quantizes the BF16 activation itself per
// block of 32, runs the integer kernels where its types allow (the generic
// f32 product otherwise), SiLU(gate) x up with the single-precision
// exponential, and down; the layer sums the weighted outputs in slot order
// and adds the shared expert.
#pragma once

#include <cstdint>
#include <span>

#include "core/aligned_vec.hpp"
#include "platform/numa.hpp"
#include "weights/store.hpp"

namespace talvek {

struct GgufScratch {
  AVec<int16_t> input_q;      // hidden
  AVec<float> input_scales;   // ceil(hidden / 32)
  AVec<int32_t> input_sums;   // ceil(hidden / 32)
  AVec<float> input_f32;      // hidden (generic path)
  AVec<float> gate_out;       // intermediate
  AVec<float> up_out;         // intermediate
  AVec<float> hidden_act;     // intermediate
  AVec<int16_t> act_q;        // intermediate
  AVec<float> act_scales;     // ceil(intermediate / 32)
  AVec<int32_t> act_sums;     // ceil(intermediate / 32)
  AVec<float> output;         // hidden

  // Every array zero-filled.
  static GgufScratch create(uint64_t hidden, uint64_t intermediate);
  // The lengths an expert of these sizes needs (growing with zeros).
  void resize(uint64_t hidden, uint64_t intermediate);
};

// Steps of the expert forward shared with the batched forward, so that both
// round the same way:
// whether a matrix of this type and width takes the integer kernels (the
// generic f32 product otherwise);
bool gguf_int_path(GgmlType type, uint64_t cols);
// out[i] = (g / (1 + exp(-g))) x up[i] with g = gate[i] (f32, the
// single-precision exponential; no clamp);
void gguf_silu_mul(std::span<const float> gate, std::span<const float> up, std::span<float> out);
// out[i] = the BF16 activation widened to f32.
void gguf_widen(std::span<const uint16_t> activation, std::span<float> out);

// One expert on a BF16 activation of `hidden` values; the result is left in
// scratch.output.
void expert_forward_gguf(const GgufExpertWeights& expert, std::span<const uint16_t> activation, uint64_t hidden,
                         GgufScratch& scratch);

// output (hidden_size values) = sum_i weights[i] * expert(ids[i]) over the
// layer's native experts, then scaled by routed_scaling_factor and added to
// the shared expert when the layer has one and shared_scratch is given.
// Serial, parallel on the pool, or grouped by NUMA node, like the layer
// forward of the CPU layout.
void moe_forward_gguf(const WeightStore& store, uint64_t moe_layer_idx, std::span<const uint16_t> activation,
                      std::span<const uint64_t> expert_ids, std::span<const float> expert_weights,
                      std::span<float> output, GgufScratch& scratch, std::span<GgufScratch> scratch_pool,
                      GgufScratch* shared_scratch, bool parallel, const numa::NumaExpertMap* numa_map,
                      const numa::Api& numa_api = numa::system_api());

}  // namespace talvek
