/*
 * Filters log records by a per-target threshold and delivers each one to a capture callback when
 * one is set, then either to a bounded in-memory queue (in queue mode) for another thread to
 * drain, or to spdlog's standard-error logger. The filter is parsed from a comma-separated spec
 * and kept under a shared mutex; g_min_level is the lowest threshold in it, a cheap first test
 * before enabled_slow does the longest-prefix lookup. The queue mutex guards the queue, the
 * dropped count and the wake flag, while atomic flags let write skip a lock when capture or queue
 * mode is off.
 */
#include "core/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace talvek::log {

namespace {

struct Directive {
  std::string target;  // empty: default level
  Level level;
};

// Until a filter is set, only errors pass.
struct Filter {
  Level default_level = Level::Error;
  std::vector<Directive> directives;  // targeted ones only
};

std::shared_mutex g_filter_mu;
Filter g_filter;
std::mutex g_capture_mu;
CaptureFn g_capture;
std::atomic<bool> g_has_capture{false};

std::mutex g_queue_mu;
std::condition_variable g_queue_cv;
std::deque<QueuedRecord> g_queue;
// Records evicted from the full queue since the last take_queued.
uint64_t g_dropped = 0;
// Set by wake_queue_waiters so that wait_queued returns with nothing queued; the waiter clears it.
bool g_wake = false;
std::atomic<bool> g_queue_mode{false};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::color_mode mode) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>("talvek", std::move(sink));
  // "[<time> <LEVEL> <target>] <message>"; the target is written by us.
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  return logger;
}

// Returned by reference so that init_from_env can put a logger with another colour mode in its
// place.
std::shared_ptr<spdlog::logger>& logger_slot() {
  static std::shared_ptr<spdlog::logger> logger = make_logger(spdlog::color_mode::automatic);
  return logger;
}

// Compares case-insensitively against lowercase words, so "WARNING" and "Warn" both give Warn.
std::optional<Level> parse_level(std::string_view s) {
  auto eq = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != w[i]) return false;
    return true;
  };
  if (eq("trace")) return Level::Trace;
  if (eq("debug")) return Level::Debug;
  if (eq("info")) return Level::Info;
  if (eq("warn") || eq("warning")) return Level::Warn;
  if (eq("error")) return Level::Error;
  if (eq("off") || eq("none")) return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A prefix matches the whole target or a part that ends before "::": "talvek" matches
// "talvek::log" but not "talvekx".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

}  // namespace

namespace detail {

// The lowest level that the default or any directive lets through; stored and read without
// ordering.
std::atomic<int> g_min_level{static_cast<int>(Level::Error)};

bool enabled_slow(Level level, std::string_view target) {
  std::shared_lock lock(g_filter_mu);
  Level threshold = g_filter.default_level;
  size_t best = 0;
  bool found = false;
  for (const auto& d : g_filter.directives) {
    // The longest matching target wins and, on equal lengths, the later directive: with
    // "talvek=warn,talvek::log=debug", target "talvek::log::cache" gets debug.
    if (target_matches(d.target, target) && (!found || d.target.size() >= best)) {
      threshold = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return threshold != Level::Off && level >= threshold;
}

void write(Level level, std::string_view target, std::string_view msg) {
  // Capture runs in addition to the queue or standard error, not instead of them.
  if (g_has_capture.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mu);
    if (g_capture) g_capture(level, target, msg);
  }
  if (g_queue_mode.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_queue_mu);
    // Checked again under the lock, since set_queue_mode(false) may have emptied and closed the
    // queue after the first load; without it a record could land in a queue nobody drains.
    if (g_queue_mode.load(std::memory_order_relaxed)) {
      // When full, the oldest record goes and is counted, so the queue never exceeds kMaxQueued.
      if (g_queue.size() >= kMaxQueued) {
        g_queue.pop_front();
        ++g_dropped;
      }
      char name[17] = {};
      (void)prctl(PR_GET_NAME, name, 0, 0, 0);
      g_queue.push_back({level, std::string(target), std::string(msg), now_seconds(),
                         static_cast<uint64_t>(syscall(SYS_gettid)), name});
      g_queue_cv.notify_one();
      // A queued record skips standard error; it reaches it only if still waiting when queue mode
      // ends.
      return;
    }
  }
  logger_slot()->log(to_spd(level), "{}] {}", target, msg);
}

}  // namespace detail

bool set_filter(std::string_view spec) {
  Filter f;
  bool default_seen = false;
  size_t pos = 0;
  // The bound includes the end so that the item after the last comma is parsed; empty items are
  // skipped.
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view item = trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        f.default_level = *lvl;
        default_seen = true;
      } else {
        // A bare target enables everything for it, as common filter syntaxes do.
        f.directives.push_back({std::string(item), Level::Trace});
      }
    } else {
      auto lvl = parse_level(trim(item.substr(eq + 1)));
      // One unparsable level refuses the whole spec and leaves the previous filter in force.
      if (!lvl) return false;
      f.directives.push_back({std::string(trim(item.substr(0, eq))), *lvl});
    }
  }
  // A spec without a single usable item, such as "" or ",,", is refused.
  if (!default_seen && f.directives.empty()) return false;
  int min_level = static_cast<int>(f.default_level);
  for (const auto& d : f.directives) min_level = std::min(min_level, static_cast<int>(d.level));
  {
    std::unique_lock lock(g_filter_mu);
    g_filter = std::move(f);
  }
  // Stored after the new filter is in place, taking the lowest level over the default and every
  // directive.
  detail::g_min_level.store(min_level, std::memory_order_relaxed);
  return true;
}

void init_from_env() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only "always" and "never" change the colour mode; any other value keeps the automatic one.
    if (const char* style = std::getenv("TALVEK_LOG_STYLE")) {
      std::string_view s(style);
      if (s == "always") logger_slot() = make_logger(spdlog::color_mode::always);
      else if (s == "never") logger_slot() = make_logger(spdlog::color_mode::never);
    }
    if (const char* spec = std::getenv("TALVEK_LOG")) {
      if (!set_filter(spec)) {
        logger_slot()->log(spdlog::level::err, "talvek] ignoring unparsable TALVEK_LOG value '{}'", spec);
      }
    }
  });
}

void restore_env_filter() {
  const char* spec = std::getenv("TALVEK_LOG");
  // Without a usable TALVEK_LOG the filter returns to "error", the initial threshold.
  if (spec == nullptr || !set_filter(spec)) set_filter("error");
}

void set_queue_mode(bool on) {
  std::vector<QueuedRecord> left;
  {
    std::lock_guard lock(g_queue_mu);
    // Stored under the queue lock so that a writer's recheck and this drain cannot interleave.
    g_queue_mode.store(on, std::memory_order_release);
    if (!on) {
      // The remaining records are moved out under the lock and written to standard error after it
      // is released.
      left.assign(std::make_move_iterator(g_queue.begin()), std::make_move_iterator(g_queue.end()));
      g_queue.clear();
    }
  }
  // Records nobody drained before the queue closed still reach standard error.
  for (const auto& r : left) logger_slot()->log(to_spd(r.level), "{}] {}", r.target, r.msg);
}

bool queue_mode() { return g_queue_mode.load(std::memory_order_acquire); }

std::vector<QueuedRecord> take_queued() {
  std::vector<QueuedRecord> out;
  std::lock_guard lock(g_queue_mu);
  // A warning with the count of dropped records comes first, then the counter starts over.
  if (g_dropped > 0)
    out.push_back({Level::Warn, "talvek::log",
                   fmt::format("{} log records were dropped: more than {} were waiting for delivery", g_dropped,
                               kMaxQueued),
                   now_seconds()});
  g_dropped = 0;
  out.insert(out.end(), std::make_move_iterator(g_queue.begin()), std::make_move_iterator(g_queue.end()));
  g_queue.clear();
  return out;
}

void wait_queued(double timeout_seconds) {
  std::unique_lock lock(g_queue_mu);
  // Returns once records or drops wait, a wake is requested, or the timeout passes; the predicate
  // absorbs spurious wakeups.
  g_queue_cv.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                      [] { return !g_queue.empty() || g_dropped > 0 || g_wake; });
  // The wake request is cleared even when the wait ended for another reason.
  g_wake = false;
}

void wake_queue_waiters() {
  std::lock_guard lock(g_queue_mu);
  g_wake = true;
  g_queue_cv.notify_all();
}

void set_capture(CaptureFn fn) {
  std::lock_guard lock(g_capture_mu);
  g_capture = std::move(fn);
  // The flag follows whether the callback is non-empty, so setting an empty one turns capture off.
  g_has_capture.store(static_cast<bool>(g_capture), std::memory_order_release);
}

}  // namespace talvek::log
