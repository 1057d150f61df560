// The layer forward of every entry point: the one place that chooses among
// the one-token and the batched forward (each distinct expert read once for a
// multi-token call) of CPU-layout experts and of native GGUF experts, with
// the working memory of each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/gguf_batched.hpp"
#include "compute/gguf_forward.hpp"
#include "compute/moe_batched.hpp"
#include "compute/scratch.hpp"
#include "core/config.hpp"
#include "platform/numa.hpp"
#include "weights/store.hpp"

namespace talvek {

// kMaxTopk (core/config.hpp): the most slots a token may have on any path.

enum class LayerPath { OneToken, Batched, NativeGguf, NativeGgufBatched };

// The path of a call of `tokens` tokens: native GGUF experts first, then the
// CPU layout; either batched from two tokens. A store of Marlin experts alone has no
// path (internal error "CPU experts not loaded"; the entry points refuse it
// first).
LayerPath choose_layer_path(const WeightStore& store, std::size_t tokens);

// The working memory of one set of forward calls (the engine's synchronous
// ones, or its worker's): a main scratch, one per top-k slot and the shared
// expert's, of each kind the store needs, the batched forward's, and a
// token's gathered ids and weights. Grown, never shrunk; a call of a size
// seen before allocates nothing.
struct LayerScratch {
  std::optional<ExpertScratch> main;
  std::vector<ExpertScratch> pool;
  std::optional<ExpertScratch> shared;
  std::optional<GgufScratch> gguf_main;
  std::vector<GgufScratch> gguf_pool;
  std::optional<GgufScratch> gguf_shared;
  std::vector<uint64_t> ids;
  std::vector<float> weights;
  BatchScratch batch;
  GgufBatchScratch gguf_batch;
  AVec<float> rows;  // f32 rows of a multi-token call
  std::vector<float> row;  // one token's f32 output

  static LayerScratch create(const WeightStore& store, bool with_shared);
};

struct LayerOptions {
  bool with_shared = true;  // the shared expert, where the scratch has one
  bool parallel = false;
  const numa::NumaExpertMap* numa = nullptr;
};

// One token: output (hidden f32 values) = the weighted sum of the experts
// `ids` (all taken) in slot order, scaled and added to the shared expert.
void token_forward(const WeightStore& store, uint64_t layer, std::span<const uint16_t> hidden,
                   std::span<const uint64_t> ids, std::span<const float> weights, std::span<float> output,
                   LayerScratch& scratch, const LayerOptions& options);

// `batch` tokens (ids and weights `topk` per token; negative ids skipped)
// into BF16 rows; a row without an id stays zero. A native GGUF store without
// its scratch leaves every row zero.
void tokens_forward(const WeightStore& store, uint64_t layer, const uint16_t* act, const int32_t* ids,
                    const float* weights, uint64_t batch, uint64_t topk, uint16_t* out, LayerScratch& scratch,
                    const LayerOptions& options);

}  // namespace talvek
