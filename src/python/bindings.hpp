// One initializer per binding topic; module.cpp calls them in registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace talvek::py {
void init_engine(nanobind::module_& m);
void init_store(nanobind::module_& m);
void init_syscheck(nanobind::module_& m);
void init_gguf(nanobind::module_& m);
}  // namespace talvek::py
