#include "core/pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include <pthread.h>
#include <sched.h>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/mmap.hpp"

namespace talvek::pool {

namespace {
std::mutex g_mu;
bool g_fixed = false;
// The pool's thread count once fixed (0 before): read without the lock on
// every product, so kept apart from the limit the teams may raise.
std::atomic<std::size_t> g_threads{0};
std::size_t g_limit = 0;  // the limit installed by g_control (0: none)

// The team threads of the team the calling thread is working for (0: none).
thread_local std::size_t t_team_threads = 0;

void fix_locked() {
  if (g_fixed) return;
  g_fixed = true;
  g_threads.store(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism),
                  std::memory_order_release);
}
}  // namespace

// Kept for the life of the process: releasing it would lift the limit. Not in
// an anonymous namespace: a pointer nothing reads there may be optimised
// away, and the leak checker would then call the object leaked. The same
// holds for the teams below.
tbb::global_control* g_control = nullptr;
std::map<std::vector<std::vector<int>>, Teams*>* g_teams = nullptr;

namespace {
// Replaces the limit on the pool's concurrency by `limit` (the new control
// is in place before the old one goes, so the limit never lapses).
void set_limit_locked(std::size_t limit) {
  auto* c = new tbb::global_control(tbb::global_control::max_allowed_parallelism, limit);
  delete g_control;
  g_control = c;
  g_limit = limit;
}
}  // namespace

bool request_threads(std::size_t threads) {
  std::lock_guard lock(g_mu);
  if (g_fixed) return false;
  if (threads == 0) {
    fix_locked();
    return false;
  }
  set_limit_locked(std::min(threads, kMaxThreads));
  fix_locked();
  return true;
}

void ensure_init() {
  if (g_threads.load(std::memory_order_acquire) != 0) return;
  std::lock_guard lock(g_mu);
  fix_locked();
}

std::size_t num_threads() {
  if (t_team_threads != 0) return t_team_threads;
  // Whoever reads the count may size per-thread state by it: from then on it
  // must not change under them.
  ensure_init();
  return g_threads.load(std::memory_order_acquire);
}

std::vector<std::size_t> spread_threads(std::span<const std::size_t> cpus, std::size_t total) {
  std::vector<std::size_t> out(cpus.size(), 1);
  for (std::size_t given = cpus.size(); given < total; ++given) {
    std::size_t best = 0;
    // cpus[i] / out[i] > cpus[best] / out[best], in integers.
    for (std::size_t i = 1; i < cpus.size(); ++i)
      if (cpus[i] * out[best] > cpus[best] * out[i]) best = i;
    if (!out.empty()) ++out[best];
  }
  return out;
}

namespace {

// Pins the worker threads that enter a team's arena to the team's CPUs and
// gives them back the CPUs they had when they leave. Threads that are not the
// pool's (is_worker false) are never touched.
class Pinning final : public tbb::task_scheduler_observer {
 public:
  Pinning(tbb::task_arena& arena, const cpu_set_t& cpus, std::size_t threads)
      : tbb::task_scheduler_observer(arena), cpus_(cpus), threads_(threads) {}
  ~Pinning() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    t_team_threads = threads_;
    saved_ok_ = pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0;
    if (const int e = pthread_setaffinity_np(pthread_self(), sizeof cpus_, &cpus_); e != 0)
      log::debug(log::kNuma, "pinning a team thread failed: {}", errno_text(e));
  }
  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker) return;
    t_team_threads = 0;
    if (saved_ok_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }

 private:
  cpu_set_t cpus_;
  std::size_t threads_;
  // Per thread: what the worker ran on before it entered.
  static thread_local cpu_set_t saved_;
  static thread_local bool saved_ok_;
};
thread_local cpu_set_t Pinning::saved_;
thread_local bool Pinning::saved_ok_ = false;

}  // namespace

struct Teams::Team {
  std::vector<int> cpus;
  std::size_t threads;
  // Every slot is a worker's: a thread that hands the team work cannot join
  // it (and run its tasks unpinned).
  tbb::task_arena arena;
  Pinning pinning;

  static cpu_set_t set_of(const std::vector<int>& cpus) {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int c : cpus) {
      TALVEK_CHECK(c >= 0 && c < CPU_SETSIZE, "CPU {} outside the affinity masks", c);
      CPU_SET(c, &s);
    }
    return s;
  }
  Team(std::vector<int> c, std::size_t n)
      : cpus(std::move(c)), threads(n), arena(static_cast<int>(n), 0), pinning(arena, set_of(cpus), n) {
    pinning.observe(true);
  }
};

Teams::Teams(const std::vector<std::vector<int>>& cpus) {
  std::vector<std::size_t> sizes;
  for (const auto& c : cpus) {
    TALVEK_CHECK(!c.empty(), "a team without CPUs");
    sizes.push_back(c.size());
  }
  const std::vector<std::size_t> threads = spread_threads(sizes, num_threads());
  for (std::size_t i = 0; i < cpus.size(); ++i) teams_.push_back(std::make_unique<Team>(cpus[i], threads[i]));
}

Teams::~Teams() = default;

const Teams& Teams::get(const std::vector<std::vector<int>>& cpus) {
  ensure_init();
  std::lock_guard lock(g_mu);
  if (g_teams == nullptr) g_teams = new std::map<std::vector<std::vector<int>>, Teams*>;
  Teams*& t = (*g_teams)[cpus];
  if (t == nullptr) {
    t = new Teams(cpus);
    // oneTBB counts the thread that starts work among the threads it allows;
    // the teams' threads are all workers, and their caller waits beside them.
    std::size_t need = 1;
    for (const auto& team : t->teams_) need += team->threads;
    if (need > g_limit &&
        need > tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism))
      set_limit_locked(need);
  }
  return *t;
}

std::size_t Teams::size() const { return teams_.size(); }
std::size_t Teams::threads(std::size_t team) const {
  TALVEK_CHECK_INDEX(team, teams_.size());
  return teams_[team]->threads;
}
const std::vector<int>& Teams::cpus(std::size_t team) const {
  TALVEK_CHECK_INDEX(team, teams_.size());
  return teams_[team]->cpus;
}

void Teams::run_jobs(std::span<const std::size_t> teams, void* job, void (*call)(void*, std::size_t)) const {
  for (std::size_t t : teams) TALVEK_CHECK_INDEX(t, teams_.size());
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
    std::vector<std::exception_ptr> errors;
  } w;
  w.errors.resize(teams.size());
  w.left = teams.size();
  std::size_t enqueued = 0;
  std::exception_ptr failed;
  try {
    for (; enqueued < teams.size(); ++enqueued)
      teams_[teams[enqueued]]->arena.enqueue([&w, job, call, k = enqueued] {
        try {
          call(job, k);
        } catch (...) {
          w.errors[k] = std::current_exception();
        }
        // Notified under the lock: the waiter cannot return (and free w)
        // before this thread is done with it.
        std::lock_guard l(w.mu);
        if (--w.left == 0) w.cv.notify_all();
      });
  } catch (...) {
    failed = std::current_exception();
  }
  std::unique_lock l(w.mu);
  w.left -= teams.size() - enqueued;
  w.cv.wait(l, [&] { return w.left == 0; });
  if (failed) std::rethrow_exception(failed);
  for (const auto& e : w.errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace talvek::pool
