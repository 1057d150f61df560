// The token slots each expert of each layer computed: what a host reads to
// find the experts that take most of the tokens (and keep those elsewhere).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace talvek {

// layers x experts counters with one writer: the layer forward of the set of
// calls that owns them (the engine's synchronous calls, which run one at a
// time, or its worker). The writer adds with a relaxed load and store of each
// cell, which are plain moves on x86 (no locked instruction on the forward
// path); any thread may read at any time without a data race and sees every
// call that happened before its read. Counters only grow: a reset is the
// reader's, as a baseline it subtracts.
class ExpertCounts {
 public:
  ExpertCounts() = default;
  ExpertCounts(std::size_t layers, std::size_t experts);

  std::size_t layers() const { return layers_; }
  std::size_t experts() const { return experts_; }

  // The writer's: count[e] slots more for each expert e of `ids` in `layer`
  // (`count` indexed by expert id, as TokenGroups keeps it).
  void add(std::size_t layer, std::span<const uint32_t> ids, std::span<const uint32_t> count);
  // sum[layer * experts + e] += this layer's count of expert e, for every cell.
  void add_to(std::span<uint64_t> sum) const;

 private:
  std::size_t layers_ = 0, experts_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> cells_;
};

}  // namespace talvek
