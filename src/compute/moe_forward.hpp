// One token through one MoE layer: quantize the input once, run the selected
// experts (serially with prefetch, in parallel on the pool, or grouped by NUMA
// node), sum their weighted outputs in slot order, add the shared expert.
#pragma once

#include <cstdint>
#include <span>

#include "compute/scratch.hpp"
#include "weights/store.hpp"
#include "platform/numa.hpp"

namespace talvek {

// Runs one expert in the CPU layout on a quantized input; the result is left
// in scratch.output. `parallel` selects the pool-split kernels.
void expert_forward_unified(const UnifiedExpertWeights& expert, std::span<const int16_t> input_q,
                            std::span<const float> input_scales, ExpertScratch& scratch, float swiglu_limit,
                            float swiglu_alpha, bool parallel);

// output (hidden_size values) = sum_i weights[i] * expert(ids[i]) over the
// layer's CPU experts, then scaled by routed_scaling_factor and added to the
// shared expert when the layer has one and shared_scratch is given.
// Out-of-range layers or ids are internal errors; the main scratch always gets
// its input arrays back.
void moe_forward_unified(const WeightStore& store, uint64_t moe_layer_idx, std::span<const uint16_t> hidden,
                         std::span<const uint64_t> expert_ids, std::span<const float> expert_weights,
                         std::span<float> output, ExpertScratch& scratch, std::span<ExpertScratch> scratch_pool,
                         ExpertScratch* shared_scratch, bool parallel, const numa::NumaExpertMap* numa_map,
                         const numa::Api& numa_api = numa::system_api());

}  // namespace talvek
