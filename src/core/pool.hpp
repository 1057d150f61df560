// The process-wide work-stealing pool (oneTBB). Its size can be chosen once per
// process; a request after the pool has been fixed, explicitly or by earlier
// parallel work, is ignored. Parallel loops nest: a task may run a parallel
// loop of its own on the same pool. An exception thrown by a task stops the
// loop and is rethrown on the calling thread.
#pragma once

#include <cstddef>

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
// Number of threads the pool runs with; once read (or the pool used), a
// later request_threads() is refused, so the count stays what callers saw.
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

}  // namespace talvek::pool
