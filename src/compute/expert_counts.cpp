/*
 * Keeps one counter per (layer, expert) in a flat array of relaxed atomics, cell layer * experts +
 * e, each starting at zero. The single writer calls add after each layer's grouping, and any
 * reader folds a snapshot into its own totals with add_to.
 */
#include "compute/expert_counts.hpp"

#include "core/errors.hpp"

namespace talvek {

ExpertCounts::ExpertCounts(std::size_t layers, std::size_t experts)
    : layers_(layers), experts_(experts), cells_(std::make_unique<std::atomic<uint64_t>[]>(layers * experts)) {}

void ExpertCounts::add(std::size_t layer, std::span<const uint32_t> ids, std::span<const uint32_t> count) {
  TALVEK_CHECK_INDEX(layer, layers_);
  std::atomic<uint64_t>* row = cells_.get() + layer * experts_;
  for (uint32_t e : ids) {
    TALVEK_CHECK_INDEX(static_cast<std::size_t>(e), experts_);
    // The id must index both the layer's row and the count table. With 8 experts, id 8 fails the
    // first check.
    TALVEK_CHECK_INDEX(static_cast<std::size_t>(e), count.size());
    // One writer: a load and a store, not a read-modify-write.
    row[e].store(row[e].load(std::memory_order_relaxed) + count[e], std::memory_order_relaxed);
  }
}

void ExpertCounts::add_to(std::span<uint64_t> sum) const {
  TALVEK_CHECK_EQ(sum.size(), layers_ * experts_);
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += cells_[i].load(std::memory_order_relaxed);
}

}  // namespace talvek
