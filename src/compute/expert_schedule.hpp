// How the experts of one layer call share the pool, for every layer forward
// (one token, batched, native GGUF). Results never depend on it: an expert's
// output is the same bits whether its kernels run serially or split over the
// pool or a team, and the layer forwards sum the outputs in slot order
// afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/errors.hpp"
#include "core/pool.hpp"
#include "platform/numa.hpp"

namespace talvek {

struct ExpertSchedule {
  bool parallel = false;
  // With two or more nodes and their teams, each node's experts run on its
  // node's team, every team at once (see run_experts).
  const numa::NumaExpertMap* numa = nullptr;
  const numa::NodeTeams* teams = nullptr;
  uint64_t layer = 0;
  // Every expert in turn with its matrices cut over all the threads (over
  // its team's with teams), even when there are experts enough for each
  // thread to take whole ones (the benchmarks compare the two).
  bool split_all = false;

  bool by_teams() const { return parallel && numa != nullptr && numa->num_nodes >= 2 && teams != nullptr; }
};

namespace detail {

// One team's part of a call on teams: its items (positions in the call's
// experts, in call order) and the workers numbered for it.
struct TeamShare {
  std::size_t team = 0;
  std::vector<std::size_t> items;
  std::size_t first_worker = 0, workers = 0;
  // Fewer items than team threads: each its own task, kernels split over the
  // team. Otherwise whole experts per task (or, with split_all, one by one).
  bool split = false;
};

// The teams that have work, in team order, with their workers numbered one
// after the other: no two teams share a worker number, so no per-worker
// scratch is ever used by threads of two teams.
inline std::vector<TeamShare> team_shares(std::span<const uint64_t> experts, const ExpertSchedule& s) {
  const numa::NodeTeams& nt = *s.teams;
  const pool::Teams& teams = *nt.teams;
  std::vector<TeamShare> shares(teams.size());
  for (std::size_t t = 0; t < shares.size(); ++t) shares[t].team = t;
  for (const auto& [node, members] : s.numa->group_by_node(s.layer, experts)) {
    TALVEK_CHECK_INDEX(node, nt.team_of_node.size());
    auto& items = shares[nt.team_of_node[node]].items;
    for (const auto& m : members) items.push_back(m.first);
  }
  // A team's items in the call's order, whichever of its nodes they belong to.
  for (TeamShare& sh : shares) std::sort(sh.items.begin(), sh.items.end());
  std::erase_if(shares, [&](const TeamShare& sh) { return sh.items.empty() && !(nt.steal && !experts.empty()); });
  std::size_t next = 0;
  for (TeamShare& sh : shares) {
    const std::size_t threads = teams.threads(sh.team), own = sh.items.size();
    if (s.split_all) {
      sh.workers = own == 0 ? 0 : 1;
    } else if (nt.steal) {
      sh.workers = std::min(threads, experts.size());
    } else {
      sh.split = own < threads;
      sh.workers = sh.split ? own : threads;
    }
    sh.first_worker = next;
    next += sh.workers;
  }
  return shares;
}

}  // namespace detail

// Workers of a call of `experts`: per-worker state is indexed below it.
inline std::size_t schedule_workers(std::span<const uint64_t> experts, const ExpertSchedule& s) {
  if (s.by_teams()) {
    std::size_t n = 0;
    for (const auto& sh : detail::team_shares(experts, s)) n += sh.workers;
    return std::max<std::size_t>(1, n);
  }
  if (!s.parallel || s.split_all) return 1;
  return std::max<std::size_t>(1, std::min(experts.size(), pool::num_threads()));
}

namespace detail {
// `count` items (item_of(j) for j < count) on `threads` threads of the pool
// (or of the team the calling thread works for), workers from `first_worker`:
// split when fewer items than threads, spread otherwise.
template <class ItemOf, class Run>
void run_items(std::size_t count, ItemOf item_of, std::size_t threads, std::size_t first_worker, Run& run) {
  if (count < threads) {
    pool::parallel_for(0, count, [&](std::size_t j) { run(item_of(j), first_worker + j, true); });
    return;
  }
  std::atomic<std::size_t> next{0};
  pool::parallel_for(0, threads, [&](std::size_t w) {
    for (std::size_t j = next++; j < count; j = next++) run(item_of(j), first_worker + w, false);
  });
}

// Each team takes its own items; with stealing, a task out of them takes the
// other teams' that remain (the next teams' first), whole experts each.
template <class Run>
void run_on_teams(std::span<const uint64_t> experts, const ExpertSchedule& s, Run& run) {
  const std::vector<TeamShare> shares = team_shares(experts, s);
  const pool::Teams& teams = *s.teams->teams;
  std::vector<std::size_t> which;
  for (const TeamShare& sh : shares) which.push_back(sh.team);
  const std::unique_ptr<std::atomic<std::size_t>[]> next(new std::atomic<std::size_t>[shares.size()]());
  teams.run(which, [&](std::size_t k) {
    const TeamShare& sh = shares[k];
    const std::size_t threads = teams.threads(sh.team);
    const auto item_of = [&sh](std::size_t j) { return sh.items[j]; };
    if (s.split_all) {
      for (std::size_t j = 0; j < sh.items.size(); ++j) run(sh.items[j], sh.first_worker, threads > 1);
    } else if (!s.teams->steal) {
      run_items(sh.items.size(), item_of, threads, sh.first_worker, run);
    } else {
      pool::parallel_for(0, sh.workers, [&](std::size_t w) {
        for (std::size_t d = 0; d < shares.size(); ++d) {
          const TeamShare& from = shares[(k + d) % shares.size()];
          auto& counter = next[(k + d) % shares.size()];
          for (std::size_t j = counter++; j < from.items.size(); j = counter++)
            run(from.items[j], sh.first_worker + w, false);
        }
      });
    }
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
//     top-8 on two threads);
//   - by teams (two or more nodes with their teams): each team takes the
//     experts of its nodes, split or spread over its own threads as above,
//     all teams at once; the calling thread hands them the work and waits
//     (it is never pinned). Workers are numbered per team, one range after
//     the other (team_shares).
template <class Run>
void run_experts(std::span<const uint64_t> experts, const ExpertSchedule& s, Run&& run) {
  const std::size_t n = experts.size();
  if (n == 0) return;
  if (s.by_teams()) {
    detail::run_on_teams(experts, s, run);
    return;
  }
  const std::size_t threads = s.parallel ? pool::num_threads() : 1;
  if (threads <= 1 || s.split_all) {
    for (std::size_t i = 0; i < n; ++i) run(i, std::size_t{0}, threads > 1);
    return;
  }
  detail::run_items(n, [](std::size_t j) { return j; }, threads, 0, run);
}

}  // namespace talvek
