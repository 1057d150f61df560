#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "core/cpu_features.hpp"
#include "platform/syscheck.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

namespace talvek::py {

namespace {
const char* level_name(log::Level l) {
  switch (l) {
    case log::Level::Trace: return "trace";
    case log::Level::Debug: return "debug";
    case log::Level::Info: return "info";
    case log::Level::Warn: return "warn";
    case log::Level::Error: return "error";
    case log::Level::Off: break;
  }
  return "off";
}
}  // namespace

void init_syscheck(nb::module_& m) {
  m.def("system_check", [] { syscheck::run_startup_checks(0.0); }, "Python-callable system check function.");
  m.def(
      "system_check_report",
      [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& f : syscheck::check_host(0.0)) out.emplace_back(level_name(f.level), f.text);
        return out;
      },
      "The findings of system_check() as (level, text) pairs, whatever the log filter.");
  m.def(
      "simd_level", [] { return std::string(simd_level_name(active_simd_level())); },
      "The instruction set the integer kernels use here: avx512vnni, avx512, avx2, or scalar\n"
      "(no kernels: AVX2 and FMA are missing).");
}

}  // namespace talvek::py
