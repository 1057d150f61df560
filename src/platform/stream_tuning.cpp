#include "platform/stream_tuning.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace talvek {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormat = "talvek-stream-tuning";
constexpr int kVersion = 1;

// One processor model's row; family or model -1 matches any. The first row
// that matches wins; the last is the default.
struct StreamRow {
  const char* vendor;  // nullptr: any
  int family, model;
  StreamParams params;
  const char* note;
};

// Measured where the rows say (kernels/stream_params.hpp). The CPU layout's
// tiles need no requests on the processors measured so far; the GGUF and AMX
// distances of 8 KiB served the Intel Xeon of the benchmarks and an AMD Zen 5
// EPYC. Other processors start from the default row and `talvek tune`
// measures their own.
constexpr StreamRow kRows[] = {
    {nullptr, -1, -1, StreamParams{}, "default"},
};

bool matches(const StreamRow& r, const CpuIdentity& cpu) {
  return (r.vendor == nullptr || cpu.vendor == r.vendor) && (r.family < 0 || cpu.family == unsigned(r.family)) &&
         (r.model < 0 || cpu.model == unsigned(r.model));
}

}  // namespace

StreamParams builtin_stream_params(const CpuIdentity& cpu, std::string* note) {
  for (const StreamRow& r : kRows)
    if (matches(r, cpu)) {
      if (note != nullptr) *note = r.note;
      return r.params;
    }
  if (note != nullptr) *note = "default";
  return StreamParams{};
}

std::string stream_tuning_path() {
  const char* env = std::getenv("TALVEK_TUNE");
  if (env != nullptr && *env != '\0') {
    const std::string v = env;
    if (v == "off" || v == "0" || v == "none") return {};
    return v;
  }
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0')
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    base = fs::path(home) / ".cache";
  else
    return {};
  return (base / "talvek" / "stream_tuning.json").string();
}

Result<StreamParams> read_stream_tuning(const std::string& path, const CpuIdentity& cpu) {
  // A regular file of a few hundred bytes: a device or a FIFO named by
  // TALVEK_TUNE must not stall or fill a load.
  constexpr std::uintmax_t kMaxBytes = 64 * 1024;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return failf("{} is not a regular file", path);
  if (const auto size = fs::file_size(path, ec); ec || size > kMaxBytes)
    return failf("{} is not a stream tuning file ({} bytes)", path, ec ? 0 : size);
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("cannot open {}", path);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    return failf("{} is not JSON: {}", path, e.what());
  }
  try {
    if (!j.is_object() || j.value("format", "") != kFormat) return failf("{} is not a stream tuning file", path);
    // Integers only: a float would be cut, or undefined when out of range.
    const auto integer = [](const nlohmann::json& v, const char* key) -> const nlohmann::json& {
      if (!v.at(key).is_number_integer()) throw std::invalid_argument(fmt::format("{} is not an integer", key));
      return v.at(key);
    };
    integer(j, "version");
    integer(j.at("cpu"), "family");
    integer(j.at("cpu"), "model");
    for (const char* key : {"matmul_ahead", "gguf_ahead", "amx_ahead"}) integer(j.at("params"), key);
    if (j.at("version").get<int>() != kVersion)
      return failf("{} has version {}, this build reads {}", path, j.at("version").get<int>(), kVersion);
    const auto& c = j.at("cpu");
    const std::string vendor = c.at("vendor").get<std::string>();
    const unsigned family = c.at("family").get<unsigned>(), model = c.at("model").get<unsigned>();
    if (vendor != cpu.vendor || family != cpu.family || model != cpu.model)
      return failf("{} was measured on another processor ({} family {} model {}; this is {} family {} model {})", path,
                   vendor, family, model, cpu.vendor, cpu.family, cpu.model);
    const auto& p = j.at("params");
    StreamParams s;
    const auto distance = [&](const char* key, uint32_t& out) {
      const auto v = p.at(key).get<int64_t>();
      if (v < 0 || v > (int64_t{1} << 20)) throw std::out_of_range(fmt::format("{} = {} is out of range", key, v));
      out = static_cast<uint32_t>(v);
    };
    distance("matmul_ahead", s.matmul_ahead);
    distance("gguf_ahead", s.gguf_ahead);
    distance("amx_ahead", s.amx_ahead);
    return s;
  } catch (const std::exception& e) {
    return failf("{} is malformed: {}", path, e.what());
  }
}

Result<void> write_stream_tuning(const std::string& path, const CpuIdentity& cpu, const StreamParams& params,
                                 const std::string& details) {
  nlohmann::json j = {{"format", kFormat},
                      {"version", kVersion},
                      {"cpu", {{"vendor", cpu.vendor}, {"family", cpu.family}, {"model", cpu.model}, {"name", cpu.name}}},
                      {"params",
                       {{"matmul_ahead", params.matmul_ahead},
                        {"gguf_ahead", params.gguf_ahead},
                        {"amx_ahead", params.amx_ahead}}},
                      {"measurements", details}};
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return failf("cannot create {}: {}", target.parent_path().string(), ec.message());
  const std::string tmp = path + fmt::format(".{}.tmp", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return failf("cannot write {}", tmp);
    out << j.dump(2) << "\n";
    if (!out) return failf("cannot write {}", tmp);
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return failf("cannot rename {} to {}", tmp, path);
  }
  return {};
}

StreamChoice choose_stream_params() {
  const CpuIdentity& cpu = cpu_identity();
  std::string note;
  StreamChoice c{builtin_stream_params(cpu, &note), ""};
  c.source = fmt::format("built-in row '{}'", note);
  const std::string path = stream_tuning_path();
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    // An explicit TALVEK_TUNE file that is missing is worth a word.
    const char* env = std::getenv("TALVEK_TUNE");
    if (!path.empty() && env != nullptr && *env != '\0')
      log::warn(log::kSyscheck, "TALVEK_TUNE names {}, which does not exist: using the {}", path, c.source);
    return c;
  }
  auto saved = read_stream_tuning(path, cpu);
  if (!saved) {
    log::warn(log::kSyscheck, "Ignoring the saved stream tuning: {}; using the {}", saved.error(), c.source);
    return c;
  }
  c.params = *saved;
  c.source = path;
  return c;
}

}  // namespace talvek
