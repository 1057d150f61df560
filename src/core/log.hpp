// Logging facility: records with a level and a target named after the module
// path ("talvek::moe", "talvek::weights", ...), written to standard error.
//
// The filter comes from the environment at import time:
//   TALVEK_LOG        comma-separated directives, each "level" (the default) or
//                     "target=level" (applies to the target and everything
//                     below it, longest match wins), e.g.
//                     "info", "warn,talvek::weights=debug".
//   TALVEK_LOG_STYLE  "auto" (default), "always" or "never": colour of levels.
// With no filter only error records are written.
//
// Records are written from whatever thread produced them straight to the
// stderr sink, or (queue mode, below) kept for a drainer: no Python object is
// touched, so pool and worker threads never need the interpreter lock to log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace talvek::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

inline constexpr std::string_view kMoe = "talvek::moe";
inline constexpr std::string_view kNuma = "talvek::numa";
inline constexpr std::string_view kSyscheck = "talvek::syscheck";
inline constexpr std::string_view kGguf = "talvek::gguf";
inline constexpr std::string_view kWeights = "talvek::weights";
inline constexpr std::string_view kMarlin = "talvek::weights::marlin";
inline constexpr std::string_view kSafetensors = "talvek::weights::safetensors_io";

// The fixed bracketed tag that starts every diagnostic line of a load.
inline constexpr std::string_view kDiagTag = "[TALVEK]";

// Parses a filter specification (the TALVEK_LOG syntax) and installs it.
// Returns false (and installs nothing) when the text does not parse.
bool set_filter(std::string_view spec);
// Reads TALVEK_LOG / TALVEK_LOG_STYLE. Only the first call has an effect.
void init_from_env();
// Installs the filter TALVEK_LOG gives (error records only without it) again.
void restore_env_filter();

namespace detail {
extern std::atomic<int> g_min_level;  // lowest level any directive enables
bool enabled_slow(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view msg);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < detail::g_min_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

// Queue mode (the bridge to a host's own logging): records that pass the
// filter are kept in a queue, with their time, instead of being written to
// standard error, and whoever drains the queue delivers them. Logging threads
// only take a short lock; they never wait for the drainer. The queue holds at
// most kMaxQueued records; past that the oldest go, and the next drain starts
// with a warning that counts them.
struct QueuedRecord {
  Level level;
  std::string target;
  std::string msg;
  double time;  // seconds since the Unix epoch
  uint64_t thread_id = 0;  // the kernel's id of the logging thread
  std::string thread_name;
};
inline constexpr std::size_t kMaxQueued = 100000;
void set_queue_mode(bool on);
bool queue_mode();
std::vector<QueuedRecord> take_queued();
// Waits until a record is queued, `wake` is called or the timeout passes.
void wait_queued(double timeout_seconds);
void wake_queue_waiters();

// Test hook: every record that passes the filter is also handed to this
// callback (nullptr removes it). Not thread-safe against concurrent logging.
using CaptureFn = std::function<void(Level, std::string_view target, std::string_view msg)>;
void set_capture(CaptureFn fn);

template <class... A>
void logf(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(level, target)) return;
  detail::write(level, target, fmt::format(f, std::forward<A>(a)...));
}

template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { logf(Level::Trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { logf(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { logf(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { logf(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { logf(Level::Error, t, f, std::forward<A>(a)...); }

// A diagnostic line of the load sequence: the tag, one space, the text. Debug
// level: the steps of a load, not what it loaded (its summary is info).
template <class... A>
void diag(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(Level::Debug, t)) return;
  detail::write(Level::Debug, t, fmt::format("{} {}", kDiagTag, fmt::format(f, std::forward<A>(a)...)));
}

}  // namespace talvek::log
