// The (token, slot) pairs of a multi-token layer call grouped by expert, for
// the batched layer forwards (CPU layout and native GGUF): each distinct
// expert then runs once over its tokens, and each token sums its weighted
// expert outputs in its own slot order afterwards, as the one-token forward
// does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compute/expert_schedule.hpp"

namespace talvek {

// The sizes a batched layer call must have: n_tok rows of `width` hidden
// values in and out, n_tok x topk ids and weights; others are internal errors.
void check_batch_sizes(std::size_t width, std::size_t n_tok, std::size_t topk, std::span<const uint16_t> hidden,
                       std::span<const int32_t> ids, std::span<const float> weights, std::span<float> output);

struct TokenGroups {
  std::vector<uint32_t> pair_token;  // the token of each pair, grouped by expert, tokens ascending
  std::vector<int32_t> slot_pair;    // tokens x topk: the pair of each slot, -1 for none
  std::vector<uint32_t> count, start;  // per expert id: its pairs are [start, start + count)
  std::vector<uint32_t> experts;     // distinct experts of the call, most tokens first
  std::vector<uint64_t> expert_ids;  // the same, as the expert scheduler takes them
  std::vector<uint32_t> rows;        // tokens with at least one expert, ascending
  std::size_t pairs = 0;

  // Groups ids (n_tok x topk; negative: no expert) of a layer of `experts`
  // experts; an id not below that is an internal error.
  void build(std::span<const int32_t> ids, std::size_t n_tok, std::size_t topk, std::size_t experts);
  // For every token with experts, output row t (width values) = its slots'
  // rows of pair_out (one per pair) times their weights, added in slot order
  // onto the zeros it starts from (multiply, then add). `parallel` splits the
  // tokens over the pool.
  void accumulate(std::span<const float> pair_out, std::span<const float> weights, std::size_t topk,
                  std::size_t width, std::span<float> output, bool parallel) const;
};

// f(expert, its pair count, its first pair, the worker's scratch, split) for
// every distinct expert of the call, on the expert scheduler; `tasks` (one
// scratch per worker) grows to the number of workers first.
template <class Task, class F>
void for_each_expert(const TokenGroups& g, const ExpertSchedule& schedule, std::vector<Task>& tasks, F&& f) {
  const std::size_t workers = schedule_workers(g.expert_ids, schedule);
  if (tasks.size() < workers) tasks.resize(workers);
  run_experts(g.expert_ids, schedule, [&](std::size_t item, std::size_t worker, bool split) {
    const uint32_t e = g.experts[item];
    f(e, std::size_t{g.count[e]}, std::size_t{g.start[e]}, tasks[worker], split);
  });
}

}  // namespace talvek
