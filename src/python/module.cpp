#include "core/errors.hpp"
#include "core/log.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

NB_MODULE(talvek, m) {
  m.doc() = "Talvek — hybrid LLM MoE runtime";
  talvek::log::init_from_env();
  talvek::py::init_engine(m);
  talvek::py::init_store(m);
  talvek::py::init_syscheck(m);
  talvek::py::init_gguf(m);
  // Broken internal preconditions: a BaseException, so that a host's
  // `except Exception` does not mistake them for ordinary failures.
  nb::exception<talvek::InternalError>(m, "InternalError", PyExc_BaseException);
}
