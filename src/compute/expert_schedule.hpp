// How the experts of one layer call share the pool, for every layer forward
// (one token, batched, native GGUF). Results never depend on it: an expert's
// output is the same bits whether its kernels run serially or split over the
// pool, and the layer forwards sum the outputs in slot order afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/pool.hpp"
#include "platform/numa.hpp"

namespace talvek {

struct ExpertSchedule {
  bool parallel = false;
  // With two or more nodes, each node's experts run in turn (nodes ascending)
  // on pool threads bound to that node; the calling thread is never bound.
  const numa::NumaExpertMap* numa = nullptr;
  const numa::Api* numa_api = nullptr;
  uint64_t layer = 0;
  // Every expert in turn with its matrices cut over all the threads, even
  // when there are experts enough for each thread to take whole ones (the
  // benchmarks compare the two).
  bool split_all = false;
};

// Binds a pool thread to an expert's node for the expert's duration. The
// thread that called the layer forward (the host's, or the engine's worker)
// may run tasks too; it is never bound, so it keeps whatever CPU affinity its
// owner gave it.
class NodeBinding {
 public:
  NodeBinding(const numa::Api& api, uint64_t node, std::thread::id caller)
      : api_(api), bound_(std::this_thread::get_id() != caller) {
    if (bound_) numa::run_on_node(static_cast<int>(node), api_);
  }
  ~NodeBinding() {
    if (bound_) numa::run_on_node(-1, api_);
  }
  NodeBinding(const NodeBinding&) = delete;
  NodeBinding& operator=(const NodeBinding&) = delete;

 private:
  const numa::Api& api_;
  bool bound_;
};

// Workers of a call of `items` experts: per-worker state is indexed below it.
inline std::size_t schedule_workers(std::size_t items, const ExpertSchedule& s) {
  if (!s.parallel || s.split_all) return 1;
  return std::max<std::size_t>(1, std::min(items, pool::num_threads()));
}

namespace detail {
// `count` items (item_of(j) for j < count) on the pool, split or spread,
// bound to `node` when one is given.
template <class ItemOf, class Run>
void run_items(std::size_t count, ItemOf item_of, std::size_t threads, const numa::Api* api,
               std::optional<uint64_t> node, Run& run) {
  const auto caller = std::this_thread::get_id();
  if (count < threads) {
    pool::parallel_for(0, count, [&](std::size_t j) {
      std::optional<NodeBinding> bind;
      if (node) bind.emplace(*api, *node, caller);
      run(item_of(j), j, true);
    });
    return;
  }
  std::atomic<std::size_t> next{0};
  pool::parallel_for(0, threads, [&](std::size_t w) {
    std::optional<NodeBinding> bind;
    if (node) bind.emplace(*api, *node, caller);
    for (std::size_t j = next++; j < count; j = next++) run(item_of(j), w, false);
  });
}
}  // namespace detail

// Calls run(item, worker, split) once for every item < experts.size(), where
// item i computes expert experts[i] of the layer:
//   - serially, in item order, worker 0, unsplit kernels, when the call is
//     not parallel or the pool has one thread;
//   - split: fewer items than threads (a single one included) run side by
//     side, worker = their position, with their kernels split over the pool;
//   - spread: otherwise schedule_workers() tasks each take the next item as
//     they finish, worker = the task, with unsplit kernels: the experts alone
//     keep every thread busy (splitting them too cost about 25 % per token at
//     top-8 on two threads).
template <class Run>
void run_experts(std::span<const uint64_t> experts, const ExpertSchedule& s, Run&& run) {
  const std::size_t n = experts.size(), threads = s.parallel ? pool::num_threads() : 1;
  if (n == 0) return;
  if (threads <= 1 || s.split_all) {
    for (std::size_t i = 0; i < n; ++i) run(i, std::size_t{0}, threads > 1);
    return;
  }
  if (s.numa != nullptr && s.numa->num_nodes >= 2) {
    const numa::Api& api = s.numa_api != nullptr ? *s.numa_api : numa::system_api();
    for (const auto& [node, members] : s.numa->group_by_node(s.layer, experts))  // ascending nodes
      detail::run_items(
          members.size(), [&members](std::size_t j) { return members[j].first; }, threads, &api, node, run);
    return;
  }
  detail::run_items(n, [](std::size_t j) { return j; }, threads, nullptr, std::nullopt, run);
}

}  // namespace talvek
