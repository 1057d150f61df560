// The process-wide work-stealing pool (oneTBB). Its size can be chosen once per
// process; a request after the pool has been fixed, explicitly or by earlier
// parallel work, is ignored. Parallel loops nest: a task may run a parallel
// loop of its own on the same pool. An exception thrown by a task stops the
// loop and is rethrown on the calling thread.
//
// On machines of several NUMA nodes the pool's threads can also work as teams
// (Teams): one oneTBB arena per team, whose worker threads run on the team's
// CPUs while they are in it. A parallel loop started inside a team runs on
// that team's threads only.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace talvek::pool {

// The most threads a caller may ask for: more only oversubscribes every
// machine we run on, and the per-thread state sized by the count must stay
// allocatable.
inline constexpr std::size_t kMaxThreads = 4096;

// Fixes the pool at `threads` threads (kMaxThreads at most) if it has not
// been fixed yet; returns whether the request took
// effect (not when the pool was fixed before, nor for 0, which keeps the
// default size).
bool request_threads(std::size_t threads);
// Marks the pool as fixed at its default size if nothing fixed it before.
void ensure_init();
// The threads a parallel loop started by the calling thread runs on: its
// team's when the thread is working for a team, the pool's otherwise. Once
// read (or the pool used), a later request_threads() is refused, so the count
// stays what callers saw.
std::size_t num_threads();

// f(i) for every i in [begin, end), one task per index.
template <class F>
void parallel_for(std::size_t begin, std::size_t end, F&& f) {
  if (begin >= end) return;
  ensure_init();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
                    });
}

// f(lo, hi) over chunks of at least `grain` indices.
template <class F>
void parallel_for_chunks(std::size_t begin, std::size_t end, std::size_t grain, F&& f) {
  if (begin >= end) return;
  ensure_init();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain == 0 ? 1 : grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
}

// `total` threads over teams of cpus[i] CPUs, in proportion to the CPUs: one
// each, then each further thread to the team with the most CPUs per thread it
// has (the lower index on a tie). A team never gets none, so with fewer
// threads than teams the total is the number of teams.
std::vector<std::size_t> spread_threads(std::span<const std::size_t> cpus, std::size_t total);

// The pool's threads as teams, one per CPU list: team i is an arena of
// threads(i) worker threads, each pinned to cpus(i) while it is in the arena
// and given back its own CPUs when it leaves. The pool's thread count
// (num_threads()) is spread over the teams by spread_threads(). The threads
// that hand work to the teams are never pinned: they wait outside the arenas.
//
// Teams are made once per distinct set of CPU lists and kept for the life of
// the process, as the pool is: a worker still leaving an arena must find its
// team in place. While teams exist the pool may start one worker per team
// thread, so that every team has its threads while the thread that handed
// them work waits; that thread's own parallel loops may then use one thread
// more than num_threads() on hosts with more CPUs than that.
class Teams {
 public:
  // The process's teams over these CPU lists (none empty; CPUs numbered as the
  // kernel numbers them, below CPU_SETSIZE).
  static const Teams& get(const std::vector<std::vector<int>>& cpus);

  std::size_t size() const;
  std::size_t threads(std::size_t team) const;
  const std::vector<int>& cpus(std::size_t team) const;

  // job(k) for every k < teams.size(), on team teams[k] (no team twice), all
  // at once; returns when every job has returned. The calling thread only
  // waits (it must not be one of the pool's threads). The first exception of
  // a job, in the order of `teams`, is rethrown here after all have ended.
  template <class F>
  void run(std::span<const std::size_t> teams, F&& job) const {
    run_jobs(teams, &job, [](void* f, std::size_t k) { (*static_cast<std::remove_reference_t<F>*>(f))(k); });
  }

  ~Teams();
  Teams(const Teams&) = delete;
  Teams& operator=(const Teams&) = delete;

 private:
  struct Team;
  explicit Teams(const std::vector<std::vector<int>>& cpus);
  void run_jobs(std::span<const std::size_t> teams, void* job, void (*call)(void*, std::size_t)) const;
  std::vector<std::unique_ptr<Team>> teams_;
};

}  // namespace talvek::pool
