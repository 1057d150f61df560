#include "platform/syscheck.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

namespace talvek::py {

void init_syscheck(nb::module_& m) {
  m.def("system_check", [] { syscheck::run_startup_checks(0.0); }, "Python-callable system check function.");
}

}  // namespace talvek::py
