// One initializer per binding topic; module.cpp calls them in registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace talvek::py {
struct PyEngine;
void add_tensor_forward(nanobind::class_<PyEngine>& cls);
void init_engine(nanobind::module_& m);
void init_store(nanobind::module_& m);
void init_syscheck(nanobind::module_& m);
void init_gguf(nanobind::module_& m);
void init_fidelity(nanobind::module_& m);
void init_logging(nanobind::module_& m);

// Delivers the log records queued for Python's logging (interpreter lock
// held; a no-op unless the bridge is on).
void deliver_logs_now();
// Call guard of the engine's main calls: their records reach Python's
// logging when they return.
struct DeliverLogs {
  DeliverLogs() = default;
  ~DeliverLogs() {
    try {
      deliver_logs_now();
    } catch (...) {
    }
  }
  DeliverLogs(const DeliverLogs&) = delete;
  DeliverLogs& operator=(const DeliverLogs&) = delete;
};
}  // namespace talvek::py
