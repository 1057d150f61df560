/*
 * Groups a batch's (token, slot) expert choices by expert with a two-pass counting sort, then sums
 * each token's weighted expert rows back in slot order. build() fills every TokenGroups array from
 * the ids and must run before accumulate() or for_each_expert read them; accumulate() expects
 * pair_out laid out in build's pair order.
 */
#include "compute/token_groups.hpp"

#include <algorithm>

#include "compute/layer_steps.hpp"
#include "core/errors.hpp"
#include "core/pool.hpp"

namespace talvek {

void check_batch_sizes(std::size_t width, std::size_t n_tok, std::size_t topk, std::span<const uint16_t> hidden,
                       std::span<const int32_t> ids, std::span<const float> weights, std::span<float> output) {
  TALVEK_CHECK_EQ(hidden.size(), n_tok * width);
  TALVEK_CHECK_EQ(ids.size(), n_tok * topk);
  TALVEK_CHECK_EQ(weights.size(), ids.size());
  TALVEK_CHECK_EQ(output.size(), hidden.size());
}

void TokenGroups::build(std::span<const int32_t> ids, std::size_t n_tok, std::size_t topk, std::size_t E) {
  TALVEK_CHECK_EQ(ids.size(), n_tok * topk);
  // A counting sort by expert, tokens in ascending order within each.
  count.assign(E, 0);
  rows.clear();
  pairs = 0;
  // First pass: per-expert counts, the pair total and the tokens with any expert, skipping
  // negative ids. For ids [3,1, 1,-1] with topk 2 and E 4, count is [0,2,0,1], pairs 3, rows
  // [0,1].
  for (std::size_t t = 0; t < n_tok; ++t) {
    bool any = false;
    for (std::size_t j = 0; j < topk; ++j) {
      const int32_t id = ids[t * topk + j];
      if (id < 0) continue;
      TALVEK_CHECK_INDEX(static_cast<std::size_t>(id), E);
      ++count[static_cast<std::size_t>(id)];
      ++pairs;
      any = true;
    }
    if (any) rows.push_back(static_cast<uint32_t>(t));
  }
  start.assign(E + 1, 0);
  for (std::size_t e = 0; e < E; ++e) start[e + 1] = start[e] + count[e];
  pair_token.resize(pairs);
  slot_pair.assign(n_tok * topk, -1);
  // experts briefly holds each expert's next free pair; in the example start is [0,0,2,2,3], so
  // the second pass gives slot_pair [2,0,1,-1] and pair_token [0,1,0].
  experts.assign(start.begin(), start.end() - 1);  // the fill cursor first
  for (std::size_t t = 0; t < n_tok; ++t)
    for (std::size_t j = 0; j < topk; ++j) {
      const int32_t id = ids[t * topk + j];
      if (id < 0) continue;
      const uint32_t p = experts[static_cast<std::size_t>(id)]++;
      pair_token[p] = static_cast<uint32_t>(t);
      slot_pair[t * topk + j] = static_cast<int32_t>(p);
    }
  experts.clear();
  for (std::size_t e = 0; e < E; ++e)
    if (count[e] > 0) experts.push_back(static_cast<uint32_t>(e));
  // Ties in count go to the lower id, so the order is deterministic; the example yields [1,3].
  std::sort(experts.begin(), experts.end(),
            [&](uint32_t x, uint32_t y) { return count[x] != count[y] ? count[x] > count[y] : x < y; });
  expert_ids.assign(experts.begin(), experts.end());
}

void TokenGroups::accumulate(std::span<const float> pair_out, std::span<const float> weights, std::size_t topk,
                             std::size_t width, std::span<float> output, bool parallel) const {
  const auto some_rows = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t t = rows[i];
      const std::span<float> out = output.subspan(t * width, width);
      for (std::size_t j = 0; j < topk; ++j) {
        const int32_t p = slot_pair[t * topk + j];
        if (p >= 0)
          add_weighted(out, pair_out.subspan(static_cast<std::size_t>(p) * width, width), weights[t * topk + j]);
      }
    }
  };
  // Each token writes only its own output row, so splitting rows across the pool needs no locking.
  if (parallel)
    pool::parallel_for_chunks(0, rows.size(), 8, some_rows);
  else
    some_rows(0, rows.size());
}

}  // namespace talvek
