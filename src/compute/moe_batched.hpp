// A batch of tokens through one MoE layer of CPU-layout experts, reading each
// distinct expert once: the (token, slot) pairs are grouped by expert, every
// token's input is quantized once, each expert runs the batched kernels over
// its tokens (w13, SwiGLU and re-quantization per token, w2), and each token
// sums its weighted expert outputs in its own slot order. Every token's output
// has the bits moe_forward_unified gives that token alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compute/token_groups.hpp"
#include "core/aligned_vec.hpp"
#include "platform/numa.hpp"
#include "weights/store.hpp"

namespace talvek {

// Working memory of one expert's run over n tokens; grown to the largest run
// seen, never shrunk.
struct BatchTaskScratch {
  AVec<int16_t> xq;      // n x hidden: the tokens' quantized inputs
  AVec<float> xs;        // n x hidden / gs
  AVec<float> gate_up;   // n x 2 * inter
  AVec<int16_t> act_q;   // n x inter
  AVec<float> act_s;     // n x inter / gs
  void fit(std::size_t n, std::size_t hidden, std::size_t inter, std::size_t gs);
};

// Working memory of a batched call, kept by its caller and grown when a
// larger batch comes; a call allocates nothing once it has seen its size.
struct BatchScratch {
  AVec<int16_t> xq;                  // every token's quantized input
  AVec<float> xs;
  AVec<float> pair_out;              // one row per (token, slot) pair, grouped by expert
  AVec<float> shared_out;            // one row per token with experts
  TokenGroups groups;
  std::vector<BatchTaskScratch> tasks;
  BatchTaskScratch shared;
};

// output (n_tok x hidden f32) = for every token with at least one id >= 0,
// what moe_forward_unified computes for it over its non-negative ids in slot
// order (with the shared expert when with_shared is set and the layer has
// one); rows without ids are zero. ids and weights hold n_tok x topk values.
// `parallel` spreads the experts (or, for few experts, their columns) over
// the pool as run_experts does; with a NUMA map of two or more nodes, each
// node's experts run in turn on threads bound to it. Out-of-range layers or ids are internal errors.
void moe_forward_batched(const WeightStore& store, uint64_t moe_layer_idx, std::size_t n_tok, std::size_t topk,
                         std::span<const uint16_t> hidden, std::span<const int32_t> ids,
                         std::span<const float> weights, std::span<float> output, BatchScratch& scratch,
                         bool with_shared, bool parallel, const numa::NumaExpertMap* numa_map,
                         const numa::Api& numa_api = numa::system_api());

}  // namespace talvek
