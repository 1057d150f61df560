#include "core/log.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace talvek::log {

namespace {

struct Directive {
  std::string target;  // empty: default level
  Level level;
};

struct Filter {
  Level default_level = Level::Error;
  std::vector<Directive> directives;  // targeted ones only
};

std::shared_mutex g_filter_mu;
Filter g_filter;
std::mutex g_capture_mu;
CaptureFn g_capture;
std::atomic<bool> g_has_capture{false};

std::shared_ptr<spdlog::logger> make_logger(spdlog::color_mode mode) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>("talvek", std::move(sink));
  // "[<time> <LEVEL> <target>] <message>"; the target is written by us.
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger>& logger_slot() {
  static std::shared_ptr<spdlog::logger> logger = make_logger(spdlog::color_mode::automatic);
  return logger;
}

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

std::atomic<int> g_min_level{static_cast<int>(Level::Error)};

bool enabled_slow(Level level, std::string_view target) {
  std::shared_lock lock(g_filter_mu);
  Level threshold = g_filter.default_level;
  size_t best = 0;
  bool found = false;
  for (const auto& d : g_filter.directives) {
    if (target_matches(d.target, target) && (!found || d.target.size() >= best)) {
      threshold = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return threshold != Level::Off && level >= threshold;
}

void write(Level level, std::string_view target, std::string_view msg) {
  if (g_has_capture.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mu);
    if (g_capture) g_capture(level, target, msg);
  }
  logger_slot()->log(to_spd(level), "{}] {}", target, msg);
}

}  // namespace detail

bool set_filter(std::string_view spec) {
  Filter f;
  bool default_seen = false;
  size_t pos = 0;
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
      if (!lvl) return false;
      f.directives.push_back({std::string(trim(item.substr(0, eq))), *lvl});
    }
  }
  if (!default_seen && f.directives.empty()) return false;
  int min_level = static_cast<int>(f.default_level);
  for (const auto& d : f.directives) min_level = std::min(min_level, static_cast<int>(d.level));
  {
    std::unique_lock lock(g_filter_mu);
    g_filter = std::move(f);
  }
  detail::g_min_level.store(min_level, std::memory_order_relaxed);
  return true;
}

void init_from_env() {
  static std::once_flag once;
  std::call_once(once, [] {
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

void set_capture(CaptureFn fn) {
  std::lock_guard lock(g_capture_mu);
  g_capture = std::move(fn);
  g_has_capture.store(static_cast<bool>(g_capture), std::memory_order_release);
}

}  // namespace talvek::log
