#include "core/pool.hpp"

#include <algorithm>
#include <mutex>

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace talvek::pool {

namespace {
std::mutex g_mu;
bool g_fixed = false;
}  // namespace

// Kept for the life of the process: releasing it would lift the limit. Not in
// an anonymous namespace: a pointer nothing reads there may be optimised
// away, and the leak checker would then call the object leaked.
tbb::global_control* g_control = nullptr;

bool request_threads(std::size_t threads) {
  std::lock_guard lock(g_mu);
  if (g_fixed) return false;
  g_fixed = true;
  if (threads == 0) return false;
  g_control = new tbb::global_control(tbb::global_control::max_allowed_parallelism, std::min(threads, kMaxThreads));
  return true;
}

void ensure_init() {
  std::lock_guard lock(g_mu);
  g_fixed = true;
}

std::size_t num_threads() {
  // Whoever reads the count may size per-thread state by it: from then on it
  // must not change under them.
  ensure_init();
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

}  // namespace talvek::pool
