// The bridge from native log records to Python's `logging`. Once on, records
// are queued by whatever thread logs them (pool and worker threads only take
// a short lock) and delivered, with the interpreter lock held, by a delivery
// thread and at the end of the engine's main calls. Delivery takes the lock
// first and the queue second, so records arrive in order and no thread ever
// waits for the interpreter lock while holding something a lock holder needs.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "python/bindings.hpp"
#include "python/common.hpp"

namespace talvek::py {

namespace {

// The delivery thread and its own stop flag (a new thread gets a new flag, so
// stopping an old one never races with starting the next).
struct Bridge {
  std::mutex mu;  // guards thread and stop; never held while Python runs
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  bool atexit_registered = false;  // guarded by the interpreter lock
};

Bridge& bridge() {
  static Bridge* b = new Bridge;  // never destroyed: it may be used at interpreter exit
  return *b;
}

int python_level(log::Level l) {
  switch (l) {
    case log::Level::Trace: return 5;
    case log::Level::Debug: return 10;
    case log::Level::Info: return 20;
    case log::Level::Warn: return 30;
    case log::Level::Error: return 40;
    case log::Level::Off: break;
  }
  return 50;
}

const char* native_level(int py_level) {
  if (py_level <= 5) return "trace";
  if (py_level <= 10) return "debug";
  if (py_level <= 20) return "info";
  if (py_level <= 30) return "warn";
  if (py_level <= 40) return "error";
  return "off";
}

// "talvek::weights::marlin" -> "talvek.weights.marlin".
std::string logger_name(const std::string& target) {
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

// Takes the queued records and hands each to its logger. Interpreter lock
// held by the caller.
void deliver_queued() {
  auto records = log::take_queued();
  if (records.empty()) return;
  nb::module_ logging = nb::module_::import_("logging");
  nb::object get_logger = logging.attr("getLogger");
  for (const auto& r : records) {
    try {
      const std::string name = logger_name(r.target);
      nb::object lg = get_logger(name);
      const int level = python_level(r.level);
      if (!nb::cast<bool>(lg.attr("isEnabledFor")(level))) continue;
      nb::object rec = lg.attr("makeRecord")(name, level, "<talvek>", 0, r.msg, nb::tuple(), nb::none());
      rec.attr("created") = r.time;
      rec.attr("msecs") = (r.time - static_cast<double>(static_cast<int64_t>(r.time))) * 1000.0;
      // The thread that logged, as the native id and name Python reports.
      rec.attr("thread") = r.thread_id;
      rec.attr("threadName") = r.thread_name;
      lg.attr("handle")(rec);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("talvek log delivery");
    }
  }
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void delivery_loop(std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    log::wait_queued(0.2);
    if (stop->load()) break;
    if (!Py_IsInitialized() || finalizing()) break;
    nb::gil_scoped_acquire gil;
    deliver_queued();
  }
}

// Stops the delivery thread (the interpreter lock is released while it
// finishes) and delivers what is left on this thread.
void stop_thread() {
  Bridge& b = bridge();
  std::thread t;
  {
    std::lock_guard lock(b.mu);
    if (!b.thread.joinable()) return;
    *b.stop = true;
    t = std::move(b.thread);
  }
  log::wake_queue_waiters();
  nb::gil_scoped_release release;
  t.join();
}

}  // namespace

void deliver_logs_now() {
  if (log::queue_mode()) deliver_queued();
}

void init_logging(nb::module_& m) {
  m.def(
      "log_to_python",
      [](nb::handle level) {
        Bridge& b = bridge();
        int py_level = 0;
        if (level.is_none()) {
          py_level = nb::cast<int>(nb::module_::import_("logging").attr("getLogger")("talvek").attr(
              "getEffectiveLevel")());
        } else if (nb::isinstance<nb::str>(level)) {
          nb::object v = nb::module_::import_("logging").attr("getLevelName")(level);
          if (!nb::isinstance<nb::int_>(v))
            throw nb::value_error(fmt::format("Unknown logging level: '{}'", nb::cast<std::string>(level)).c_str());
          py_level = nb::cast<int>(v);
        } else {
          py_level = nb::cast<int>(level);
        }
        log::set_filter(native_level(py_level));
        log::set_queue_mode(true);
        if (!b.atexit_registered) {  // the interpreter lock guards the flag
          nb::module_::import_("atexit").attr("register")(nb::module_::import_("talvek").attr("log_to_stderr"));
          b.atexit_registered = true;
        }
        std::lock_guard lock(b.mu);
        if (!b.thread.joinable()) {
          b.stop = std::make_shared<std::atomic<bool>>(false);
          b.thread = std::thread(delivery_loop, b.stop);
        }
      },
      nb::arg("level").none() = nb::none(),
      nb::sig("def log_to_python(level: int | str | None = None) -> None"),
      "Send native log records to Python's logging, to the loggers named after their targets\n"
      "(talvek.moe, talvek.weights, talvek.weights.marlin, ...) at their levels (trace records\n"
      "at level 5). Records below `level` (default: the effective level of the 'talvek'\n"
      "logger now) are not produced. Records of any thread are queued and delivered with the\n"
      "interpreter lock held: at the end of the engine's load and forward calls, by a delivery\n"
      "thread otherwise, and at interpreter exit. TALVEK_LOG no longer applies while the\n"
      "bridge is on.");
  m.def(
      "log_to_stderr",
      [] {
        stop_thread();
        deliver_logs_now();
        log::set_queue_mode(false);
        log::restore_env_filter();
      },
      "Turn the bridge to Python's logging off: deliver what is queued, then write records to\n"
      "standard error under the TALVEK_LOG filter again. Registered to run at interpreter exit.");
  m.def(
      "flush_logs", [] { deliver_logs_now(); },
      "Deliver the records queued for Python's logging now (a no-op without the bridge).");
}

}  // namespace talvek::py
