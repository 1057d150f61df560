// The layer forward of every entry point: n tokens (n = 1 the one-token
// case), each with its experts and weights; every distinct expert of the call
// runs once over its tokens (expert_forward), and each token sums its
// weighted expert outputs in its own slot order, scales them and adds the
// shared expert, as the one-token forward does, whatever the form of the
// experts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/activation.hpp"
#include "compute/expert_counts.hpp"
#include "compute/expert_forward.hpp"
#include "compute/token_groups.hpp"
#include "core/config.hpp"
#include "platform/numa.hpp"
#include "weights/store.hpp"

namespace talvek {

// kMaxTopk (core/config.hpp): the most slots a token may have on any path.

// One token, or several: which product each expert's matrices take (the
// one-token or the batched kernels), by the tokens the call gives it.
enum class LayerPath { OneToken, Batched };

// The path of a call of `tokens` tokens. A store without CPU experts has
// none: "CPU experts not loaded" (an internal error here; the entry points
// refuse it first).
LayerPath choose_layer_path(const WeightStore& store, std::size_t tokens);

// The working memory of one set of forward calls (the engine's synchronous
// ones, or its worker's). Grown, never shrunk: a call of a size seen before
// allocates nothing.
struct LayerScratch {
  ActBuffer input;         // every token's input in the routed experts' form
  ActBuffer shared_input;  // the shared expert's, when its form differs
  std::vector<ExpertTask> tasks;  // one per worker
  ExpertTask shared_task;
  TokenGroups groups;
  AVec<float> pair_out, shared_out;
  AVec<float> rows;  // f32 rows of tokens_forward
  std::vector<int32_t> ids;  // token_forward's slots
  bool with_shared = false;
  bool ready = false;  // made by create()

  // Sized for one token of the store's model, so that the decode path
  // allocates nothing on its first call.
  static LayerScratch create(const WeightStore& store, bool with_shared);
};

struct LayerOptions {
  bool with_shared = true;  // the shared expert, where the scratch has one
  bool parallel = false;
  // Two or more nodes: each node's experts on its team, every team at once
  // (ExpertSchedule); the map alone (no teams) runs on the whole pool.
  const numa::NumaExpertMap* numa = nullptr;
  const numa::NodeTeams* teams = nullptr;
  bool split_all = false;  // benchmarks: every expert split over the threads (ExpertSchedule)
  // The call's slots per expert are added here once its experts have run
  // (a repeated id twice, -1 never); nothing is counted without it.
  ExpertCounts* counts = nullptr;
  // A token whose slots are all -1 still gets the shared expert (its routed
  // experts all run elsewhere); otherwise it gets zeros. One-token calls
  // always add it.
  bool shared_on_empty_rows = false;
};

// The most tokens one pass of the layer forward takes: larger batches run in
// chunks of this many, bounding the scratch (per token about top-k x hidden
// f32 of expert outputs) whatever the batch.
inline constexpr std::size_t kLayerChunkTokens = 4096;

// n_tok tokens (hidden: n_tok x hidden BF16; ids and weights topk per token,
// -1 skips a slot) into output (n_tok x hidden f32, overwritten): a token
// without an expert gets zeros (the shared expert alone with
// options.shared_on_empty_rows).
void layer_forward(const WeightStore& store, uint64_t layer, std::size_t n_tok, std::size_t topk,
                   std::span<const uint16_t> hidden, std::span<const int32_t> ids, std::span<const float> weights,
                   std::span<float> output, LayerScratch& scratch, const LayerOptions& options);

// One token: output (hidden f32 values) = the weighted sum of the experts
// `ids` (all taken) in slot order, scaled and added to the shared expert.
void token_forward(const WeightStore& store, uint64_t layer, std::span<const uint16_t> hidden,
                   std::span<const uint64_t> ids, std::span<const float> weights, std::span<float> output,
                   LayerScratch& scratch, const LayerOptions& options);

// `batch` tokens (ids and weights `topk` per token; negative ids skipped)
// into BF16 rows; a row without an id is zeros as in layer_forward.
void tokens_forward(const WeightStore& store, uint64_t layer, const uint16_t* act, const int32_t* ids,
                    const float* weights, uint64_t batch, uint64_t topk, uint16_t* out, LayerScratch& scratch,
                    const LayerOptions& options);

}  // namespace talvek
