/*
 * Exposes host checks and stream tuning to Python as module functions and one class. The check
 * functions turn C++ findings into plain strings, and the tuning functions copy parameter structs
 * into dicts. The slow measurements run without the interpreter lock. _tune_stream measures
 * parameters that _save_stream_tuning can then write as a row for this processor, while
 * stream_tuning reports what is in effect.
 */
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/cpu_features.hpp"
#include "core/pool.hpp"
#include "engine/tune.hpp"
#include "kernels/stream_params.hpp"
#include "platform/read_probe.hpp"
#include "platform/stream_tuning.hpp"
#include "platform/syscheck.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

namespace talvek::py {

namespace {
// Maps a log level to the lowercase name Python sees; Off, and any value outside the listed cases,
// falls through to "off".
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
        // Each finding becomes a pair of level name and text, in the order check_host returns
        // them.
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
  m.def(
      "stream_tuning",
      [] {
        // The parameters are read once into p, so the three distances in the dict come from one
        // snapshot.
        const StreamParams p = stream_params();
        nb::dict d;
        d["matmul_ahead"] = p.matmul_ahead;
        d["gguf_ahead"] = p.gguf_ahead;
        d["amx_ahead"] = p.amx_ahead;
        d["path"] = stream_tuning_path();
        return d;
      },
      nb::sig("def stream_tuning() -> _StreamTuning"),
      "The stream parameters in effect (request distances in bytes; a load installs this machine's\n"
      "row or the saved tuning) and the file a load would read the saved tuning from ('' when\n"
      "TALVEK_TUNE turns it off).");
  m.def(
      "_tune_stream",
      [](double seconds, std::size_t nbytes, int min_rounds, int tokens) {
        TuneOptions o;
        o.seconds = seconds;
        o.bytes = nbytes;
        o.min_rounds = min_rounds;
        o.tokens = tokens;
        TuneReport r;
        {
          // The lock is released only around tune_stream, which takes plain C++ options; the dict
          // below is built once the lock is held again, as Python objects need it. Other Python
          // threads keep running during the measurement (seconds defaults to 45).
          nb::gil_scoped_release release;
          r = tune_stream(o);
        }
        const CpuIdentity& cpu = cpu_identity();
        nb::dict d;
        d["table"] = r.table();
        d["matmul_ahead"] = r.found.matmul_ahead;
        d["gguf_ahead"] = r.found.gguf_ahead;
        d["amx_ahead"] = r.found.amx_ahead;
        // True when found and builtin compare unequal under ==.
        d["changed"] = !(r.found == r.builtin);
        d["cpu"] = fmt::format("{} ({} family {} model {})", cpu.name, cpu.vendor, cpu.family, cpu.model);
        return d;
      },
      nb::arg("seconds") = 45.0, nb::arg("nbytes") = std::size_t{1} << 30, nb::arg("min_rounds") = 3,
      nb::arg("tokens") = 100, "Measures the stream parameters here (what `talvek tune` runs).");
  m.def(
      "_save_stream_tuning",
      [](const std::string& path, uint32_t matmul_ahead, uint32_t gguf_ahead, uint32_t amx_ahead,
         const std::string& details) {
        // The row is keyed by this machine's cpu_identity(); the three distances go in the order
        // matmul, gguf, amx, and value_or_raise receives the write's result.
        value_or_raise(write_stream_tuning(path, cpu_identity(), {matmul_ahead, gguf_ahead, amx_ahead}, details));
      },
      nb::arg("path"), nb::arg("matmul_ahead"), nb::arg("gguf_ahead"), nb::arg("amx_ahead"), nb::arg("details"),
      "Saves a measured row for this processor.");
  // Both the constructor and measure run with the interpreter lock released; the buffer defaults
  // to 2 << 30 = 2147483648 bytes. threads and nbytes are read-only properties.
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
