// Startup checks of the host and memory reports. Every finding is a log line
// (target talvek::syscheck); nothing here changes the system or fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace talvek::syscheck {

// The files read; tests point them at a fake tree.
struct Paths {
  std::string governor = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";
  std::string thp = "/sys/kernel/mm/transparent_hugepage/enabled";
  std::string hugepages_1g = "/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages";
  std::string hugepages_2m = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";
  std::string meminfo = "/proc/meminfo";
  std::string node_dir = "/sys/devices/system/node";
  std::string self_status = "/proc/self/status";

  // The same layout below `root` (root + "/sys/...", root + "/proc/...").
  static Paths under(const std::string& root);
};

struct Finding {
  log::Level level;
  std::string text;
};

// Memory headroom (GB available beyond the model's estimate) below which the
// budget line is a warning: small for this machine (10 % of its memory) or
// for this model (a quarter of it), and never below 2 GB. Between that and
// kGenerousHeadroomGb the budget line says the headroom is ample for the
// machine (a note, not a warning).
inline constexpr double kGenerousHeadroomGb = 32.0;
double low_headroom_gb(double total_gb, double model_gb);

// The checks' findings in order (governor, huge pages, memory, NUMA, CPU
// features). model_gb: estimated memory need in GB; 0 skips the budget check.
std::vector<Finding> check_host(double model_gb, const Paths& paths = Paths{});
// The same findings written as log lines; the ones that find nothing wrong
// (info findings) at `ok_level`: a load writes them at debug, system_check at
// info.
void run_startup_checks(double model_gb, log::Level ok_level = log::Level::Info, const Paths& paths = Paths{});

// The process's resident memory in GiB (0 when /proc/self/status cannot be read).
double process_rss_gib(const Paths& paths = Paths{});

// One debug line with the process's and the system's memory figures.
void log_memory_usage(std::string_view label, const Paths& paths = Paths{});

// Second whitespace-separated field of a meminfo-style line as u64 (an
// optional '+' allowed); 0 when missing, not a number or overflowing.
uint64_t parse_meminfo_value(std::string_view line);

}  // namespace talvek::syscheck
