// A batch of tokens through one MoE layer of native GGUF experts, reading
// each distinct expert once: the (token, slot) pairs are grouped by expert,
// every token's activation is quantized to its blocks of 32 once, each
// expert runs the batched integer products over its tokens (gate and up,
// SiLU(gate) x up and its blocks per token, down), and each token sums its
// weighted expert outputs in its own slot order. Every token's output has the
// bits moe_forward_gguf gives that token alone. Experts whose types have no
// integer kernel take the generic product token by token, as the one-token
// forward does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compute/gguf_forward.hpp"
#include "compute/token_groups.hpp"
#include "core/aligned_vec.hpp"
#include "platform/numa.hpp"
#include "weights/store.hpp"

namespace talvek {

// Working memory of one expert's run over n tokens; grown to the largest run
// seen, never shrunk.
struct GgufBatchTaskScratch {
  AVec<int16_t> xq;          // n x hidden: the tokens' activation blocks
  AVec<float> xs;            // n x hidden / 32
  AVec<int32_t> xsum;        // n x hidden / 32
  AVec<float> gate, up;      // n x inter
  AVec<float> act;           // n x inter: SiLU(gate) x up
  AVec<int16_t> act_q;       // n x inter: its blocks
  AVec<float> act_s;         // n x inter / 32
  AVec<int32_t> act_sum;     // n x inter / 32
  AVec<float> input_f32;     // hidden: one token widened (generic product)
  void fit(std::size_t n, std::size_t hidden, std::size_t inter);
};

// Working memory of a batched call, kept by its caller; a call allocates
// nothing once it has seen its size.
struct GgufBatchScratch {
  AVec<int16_t> xq;          // every token's activation blocks
  AVec<float> xs;
  AVec<int32_t> xsum;
  AVec<float> pair_out;      // one row per (token, slot) pair, grouped by expert
  AVec<float> shared_out;    // one row per token with experts
  TokenGroups groups;
  std::vector<GgufBatchTaskScratch> tasks;
  GgufBatchTaskScratch shared;
};

// output (n_tok x hidden f32) = for every token with at least one id >= 0,
// what moe_forward_gguf computes for it over its non-negative ids in slot
// order (with the shared expert when with_shared is set and the layer has
// one); rows without ids are zero. ids and weights hold n_tok x topk values.
// `parallel` spreads the experts over the pool as run_experts does (few
// experts: their row chunks); with a NUMA map of two or more nodes, each
// node's experts run in turn on threads bound to it. Out-of-range layers or
// ids are internal errors.
void moe_forward_gguf_batched(const WeightStore& store, uint64_t moe_layer_idx, std::size_t n_tok, std::size_t topk,
                              std::span<const uint16_t> hidden, std::span<const int32_t> ids,
                              std::span<const float> weights, std::span<float> output, GgufBatchScratch& scratch,
                              bool with_shared, bool parallel, const numa::NumaExpertMap* numa_map,
                              const numa::Api& numa_api = numa::system_api());

}  // namespace talvek
