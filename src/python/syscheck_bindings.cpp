#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "core/cpu_features.hpp"
#include "core/pool.hpp"
#include "platform/read_probe.hpp"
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
      "simd_level", [] { return std::string(isa_name(active_isa())); },
      "The most capable instruction-set level the kernels use here: amx, avx512vnni, avx512,\n"
      "avx2vnni, avx2, or scalar (no kernels: AVX2, FMA and F16C are missing).");
  m.def("_pool_threads", [] { return pool::num_threads(); },
        "Threads of the work-stealing pool that runs the parallel forward (fixes its size if nothing did).");
  nb::class_<ReadProbe>(m, "_ReadProbe",
                        "The read-bandwidth probe of the benchmarks: `threads` parked threads that each stream\n"
                        "their share of a buffer of `nbytes` bytes with the widest loads of the processor.")
      .def(nb::init<unsigned, std::size_t>(), nb::arg("threads"), nb::arg("nbytes") = std::size_t{2} << 30,
           nb::call_guard<nb::gil_scoped_release>())
      .def("measure", &ReadProbe::measure, nb::arg("passes") = 3, nb::call_guard<nb::gil_scoped_release>(),
           "Best of `passes` passes over the whole buffer, in GB/s.")
      .def_prop_ro("threads", &ReadProbe::threads)
      .def_prop_ro("nbytes", &ReadProbe::bytes);
}

}  // namespace talvek::py
