#include <cstdlib>
#include <string>

#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

// The native module, talvek._talvek: the package `talvek` (python/talvek/__init__.py)
// re-exports every name it registers.
NB_MODULE(_talvek, m) {
  m.doc() = "Talvek — hybrid LLM MoE runtime";
  m.attr("__version__") = TALVEK_VERSION;
  talvek::log::init_from_env();
  if (!talvek::cap_isa_from_env()) {
    std::string levels;
    for (talvek::Isa isa : talvek::kIsaFallback)
      levels += fmt::format("{}{}", levels.empty() ? "" : ", ", talvek::isa_name(isa));
    talvek::log::error(talvek::log::kMoe, "ignoring unknown TALVEK_SIMD value '{}' ({})", std::getenv("TALVEK_SIMD"),
                       levels);
  }
  talvek::py::init_engine(m);
  talvek::py::init_store(m);
  talvek::py::init_syscheck(m);
  talvek::py::init_gguf(m);
  talvek::py::init_fidelity(m);
  talvek::py::init_logging(m);
  // Broken internal preconditions: a BaseException, so that a host's
  // `except Exception` does not mistake them for ordinary failures.
  nb::exception<talvek::InternalError>(m, "InternalError", PyExc_BaseException);
}
