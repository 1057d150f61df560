/*
 * Reads host facts from sysfs and procfs text files and turns them into Finding records or debug
 * log lines. Every file is located through a Paths value, so a fake tree can stand in for the real
 * one. check_host reads the files in a fixed order, and an unreadable file gives an info finding
 * or no finding, never an error. run_startup_checks logs those findings and writes the info ones
 * at the caller's ok_level. Memory figures come from "Key: value kB" lines through field_kb, which
 * gives 0 for a missing file or key, so later figures fall to 0 instead of failing; nothing is
 * kept between calls.
 */
#include "platform/syscheck.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/cpu_features.hpp"
#include "core/log.hpp"

namespace talvek::syscheck {

namespace {

// Binary mode keeps the text byte for byte. An empty file gives an empty string, not nullopt; only
// a failed open or a stream error gives nullopt.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  // A stream error during the read gives nullopt rather than a partial text.
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// Returns a view into the caller's string, so that string must outlive the result; in check_host
// the optional holding the file text stays alive for the whole if block.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts only decimal digits after one optional '+', so "-1", "12 " and "" give nullopt; callers
// trim first.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Overflow test before the multiply. With v = 1844674407370955161, digit 6 gives (UINT64_MAX -
    // 6) / 10 = 1844674407370955160 < v, so nullopt; digit 5 gives 1844674407370955161, which is
    // not below v, so the result is UINT64_MAX.
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// kB value of the first line starting with `key` (0 if absent).
uint64_t field_kb(const std::optional<std::string>& text, std::string_view key) {
  // The first line that starts with `key` wins. Keys carry their colon, so "Cached:" does not
  // match "SwapCached:" because that line starts with "Swap". The value is the line's second
  // field, read through parse_meminfo_value.
  if (!text) return 0;
  std::istringstream is(*text);
  std::string line;
  while (std::getline(is, line))
    if (std::string_view(line).starts_with(key)) return parse_meminfo_value(line);
  return 0;
}

// Divides by 1024 twice, so 16777216 kB gives 16.0.
double kb_to_gb(uint64_t kb) { return static_cast<double>(kb) / 1024.0 / 1024.0; }

}  // namespace

// Prepends root to each default absolute path, for example "/tmp/fake" + "/proc/meminfo" gives
// "/tmp/fake/proc/meminfo". A root ending in '/' gives a double slash.
Paths Paths::under(const std::string& root) {
  Paths p;
  for (std::string* s : {&p.governor, &p.thp, &p.hugepages_1g, &p.hugepages_2m, &p.meminfo, &p.node_dir, &p.self_status})
    *s = root + *s;
  return p;
}

// The largest of the three floors. With total 64 and model 20 the result is max(2, 6.4, 5) = 6.4;
// with total 8 and model 4 it is max(2, 0.8, 1) = 2.
double low_headroom_gb(double total_gb, double model_gb) {
  return std::max({2.0, 0.1 * total_gb, 0.25 * model_gb});
}

// Stream extraction splits at whitespace, so "MemTotal:   16318412 kB" gives name "MemTotal:" and
// value "16318412", and the unit is never read. A line with fewer than two fields gives 0.
uint64_t parse_meminfo_value(std::string_view line) {
  std::istringstream is{std::string(line)};
  std::string name, value;
  if (!(is >> name >> value)) return 0;
  return parse_u64(value).value_or(0);
}

std::vector<Finding> check_host(double model_gb, const Paths& p) {
  std::vector<Finding> out;
  const auto add = [&](log::Level level, const char* f, const auto&... a) {
    // fmt::runtime is needed because the format text is only a const char* at run time. A
    // placeholder that the arguments do not match makes fmt throw format_error.
    out.push_back({level, fmt::format(fmt::runtime(f), a...)});
  };
  const auto info = [&](const char* f, const auto&... a) { add(log::Level::Info, f, a...); };
  const auto warn = [&](const char* f, const auto&... a) { add(log::Level::Warn, f, a...); };

  // Only cpu0's governor is read, and the comparison is done on the trimmed text.
  if (auto gov = read_text(p.governor)) {
    auto g = trim(*gov);
    if (g == "performance")
      info("CPU governor: performance ✓");
    else
      warn("CPU governor is '{}' — set to 'performance' for best throughput: sudo cpupower frequency-set -g performance", g);
  } else {
    info("CPU governor: could not read (may not be available in this environment)");
  }

  // The kernel marks the active mode in brackets, as in "always [madvise] never". Either always or
  // madvise counts as enabled, so any other text warns.
  if (auto thp = read_text(p.thp)) {
    if (thp->find("[always]") != std::string::npos || thp->find("[madvise]") != std::string::npos)
      info("Transparent hugepages: enabled ✓");
    else
      warn("Transparent hugepages are disabled — enable for better TLB performance: echo madvise | sudo tee {}", p.thp);
  } else {
    info("Transparent hugepages: could not read");
  }

  // Each page here is 1 GiB, so the count is also the size in GB. A missing file gives no finding,
  // and text that does not parse counts as none allocated.
  if (auto h1 = read_text(p.hugepages_1g)) {
    auto n = parse_u64(trim(*h1));
    if (n && *n > 0)
      info("1GB hugepages: {} allocated ({} GB) ✓", *n, *n);
    else
      info("1GB hugepages: none allocated (optional — can improve TLB for large models)");
  }

  if (auto h2 = read_text(p.hugepages_2m)) {
    auto n = parse_u64(trim(*h2));
    // Each page is 2 MB, so 1024 pages give 2.0 GB. A count of zero, bad text or a missing file
    // gives no finding.
    if (n && *n > 0) info("2MB hugepages: {} allocated ({:.1f} GB)", *n, static_cast<double>(*n) * 2.0 / 1024.0);
  }

  if (auto mem = read_text(p.meminfo)) {
    // A missing key gives 0. For example, a missing MemAvailable makes avail 0, and then any
    // positive model_gb gives the insufficient-memory warning.
    const double total = kb_to_gb(field_kb(mem, "MemTotal:"));
    const double avail = kb_to_gb(field_kb(mem, "MemAvailable:"));
    info("System memory: {:.1f} GB total, {:.1f} GB available", total, avail);
    if (model_gb > 0.0) {
      // With total 64, avail 40 and model 20, the headroom is 20: not below 6.4 but below 32, so
      // the "ample" note. With avail 24 the headroom is 4 < 6.4, so the warning.
      const double headroom = avail - model_gb;
      if (headroom < 0.0)
        warn("INSUFFICIENT MEMORY: model needs {:.1f} GB but only {:.1f} GB available. System may OOM or swap heavily.",
                  model_gb, avail);
      else if (headroom < low_headroom_gb(total, model_gb))
        // Small for this machine or this model: the one case worth a warning.
        warn("Low memory headroom: model needs {:.1f} GB, {:.1f} GB available ({:.1f} GB free). Consider closing other applications.",
             model_gb, avail, headroom);
      else if (headroom < kGenerousHeadroomGb)
        // Below the generous figure only: enough for this machine and model.
        info("Memory budget: {:.1f} GB for model, {:.1f} GB headroom (under {:.0f} GB, ample for this machine and model)",
             model_gb, headroom, kGenerousHeadroomGb);
      else
        info("Memory budget: {:.1f} GB for model, {:.1f} GB headroom ✓", model_gb, headroom);
    }
  } else {
    info("Memory info: could not read /proc/meminfo");
  }

  // The error_code overloads keep filesystem failures from throwing, and exists() reports false on
  // error, which is read as "not available".
  std::error_code ec;
  if (!std::filesystem::exists(p.node_dir, ec)) {
    info("NUMA info: not available");
  } else {
    uint64_t nodes = 0;
    std::filesystem::directory_iterator it(p.node_dir, ec), end;
    // Iteration stops at the first error, and the nodes counted so far are used.
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("node")) continue;
      // Counts only entries named "node" whose rest parses and fits in 32 bits. So "node0" counts,
      // while "node", "nodes", "online" and "possible" do not.
      auto v = parse_u64(std::string_view(name).substr(4));
      if (v && *v <= UINT32_MAX) ++nodes;
    }
    if (nodes > 1)
      info("NUMA: {} nodes detected — future: NUMA-aware expert pinning", nodes);
    else
      info("NUMA: single node (no NUMA-aware pinning needed)");
  }

  const auto& f = cpu_features();
  // Both AVX2 and FMA are needed to avoid the warning; AVX-512 only changes the text of the info
  // line.
  if (f.avx2 && f.fma) {
    if (f.avx512f)
      info("CPU features: AVX2 + FMA + AVX-512 ✓");
    else
      info("CPU features: AVX2 + FMA ✓ (no AVX-512, using AVX2 kernel)");
  } else {
    warn("CPU features: AVX2={}, FMA={} — both required for INT4 matmul!", f.avx2, f.fma);
  }
  return out;
}

// Warn findings keep their level and info ones take ok_level. The text goes in as an argument to
// "{}", so braces inside a finding are not read as a format.
void run_startup_checks(double model_gb, log::Level ok_level, const Paths& p) {
  for (const auto& f : check_host(model_gb, p))
    log::logf(f.level == log::Level::Info ? ok_level : f.level, log::kSyscheck, "{}", f.text);
}

// Gives 0 when the status file cannot be read or has no VmRSS line.
double process_rss_gib(const Paths& p) { return kb_to_gb(field_kb(read_text(p.self_status), "VmRSS:")); }

void log_memory_usage(std::string_view label, const Paths& p) {
  // Each file is read once, and all five figures come from those two texts.
  const auto status = read_text(p.self_status);
  const auto mem = read_text(p.meminfo);
  const double rss = kb_to_gb(field_kb(status, "VmRSS:"));
  const double vsz = kb_to_gb(field_kb(status, "VmSize:"));
  const double total = kb_to_gb(field_kb(mem, "MemTotal:"));
  const double avail = kb_to_gb(field_kb(mem, "MemAvailable:"));
  // Cached and Buffers are added in kB before the conversion.
  const double cache = kb_to_gb(field_kb(mem, "Cached:") + field_kb(mem, "Buffers:"));
  log::debug(log::kSyscheck, "{}: process RSS={:.1f} GiB, VSZ={:.1f} GiB | system avail={:.1f}/{:.1f} GiB, page_cache={:.1f} GiB",
            label, rss, vsz, avail, total, cache);
}

}  // namespace talvek::syscheck
