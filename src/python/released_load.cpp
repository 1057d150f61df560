#include "python/released_load.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "python/bindings.hpp"

namespace talvek::py {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(50);  // signals are checked at least this often

// The loads in progress, for the exit hook.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CancelFlag> active;
  bool exiting = false;  // set by the exit hook: no load starts after it
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: used at interpreter exit
  return *r;
}

// A progress report copied off the loading thread.
struct Report {
  std::string stage, what;
  uint64_t layers_done, layers_total, bytes_done, bytes_total;
};

// What the loading thread and the waiting caller share.
struct Job {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Report> pending;  // a report waiting for the callback
  bool answered = false, answer = true;
  ApiResult<void> result;
  std::exception_ptr error;  // an exception the load threw (an internal error)
};

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Takes a load off the registry when its call returns or raises (the
// interpreter lock held), and wakes the exit hook.
struct Registered {
  CancelFlag flag;
  ~Registered() {
    Registry& reg = registry();
    {
      std::lock_guard lk(reg.mu);
      reg.active.erase(std::find(reg.active.begin(), reg.active.end(), flag));
    }
    reg.cv.notify_all();
  }
};

void cancel_loads_at_exit() {
  Registry& reg = registry();
  {
    std::lock_guard lk(reg.mu);
    reg.exiting = true;
    for (const auto& f : reg.active) f->store(true);
    if (reg.active.empty()) return;
  }
  // The loads' callers need the interpreter lock to finish.
  PyThreadState* ts = PyEval_SaveThread();
  {
    std::unique_lock lk(reg.mu);
    reg.cv.wait(lk, [&] { return reg.active.empty(); });
  }
  PyEval_RestoreThread(ts);
}

}  // namespace

void load_released(PyEngine& self, LoadArgs a, const std::optional<nb::callable>& progress) {
  Registry& reg = registry();
  const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(reg.mu);
    if (reg.exiting) throw std::runtime_error("load() refused: the interpreter is exiting");
    reg.active.push_back(cancel);
  }
  Registered registered{cancel};

  Job job;
  ProgressHook::Fn post;
  if (progress)
    post = [&job](const ProgressEvent& e) {
      std::unique_lock lk(job.mu);
      job.pending = Report{std::string(e.stage), std::string(e.what), e.layers_done, e.layers_total, e.bytes_done,
                           e.bytes_total};
      job.answered = false;
      job.cv.notify_all();
      job.cv.wait(lk, [&] { return job.answered; });
      return job.answer;
    };
  a.progress = ProgressHook(std::move(post), 0.25, cancel);

  std::thread loader;
  try {
    loader = std::thread([&] {
      pthread_setname_np(pthread_self(), "talvek-load");
      try {
        job.result = self.core.load(a);
      } catch (...) {
        job.error = std::current_exception();
      }
      {
        std::lock_guard lk(job.mu);
        job.done = true;
      }
      job.cv.notify_all();
    });
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("Failed to start the load thread: {}", e.what()));
  }

  // Nothing below may throw while the interpreter lock is released.
  std::optional<nb::python_error> raised;  // KeyboardInterrupt, or the callback's exception
  std::exception_ptr callback_error;       // a C++ failure around the callback
  PyThreadState* ts = PyEval_SaveThread();
  while (true) {
    std::unique_lock lk(job.mu);
    job.cv.wait_for(lk, kSlice, [&] { return job.done || job.pending.has_value(); });
    const bool done = job.done;
    std::optional<Report> report = std::move(job.pending);
    job.pending.reset();
    lk.unlock();
    if (finalizing()) {
      // Only reachable if the exit hook did not run: taking the lock back now
      // would end this thread through noexcept frames. Park it instead (as
      // Python 3.14 does), after the load has wound down.
      cancel->store(true);
      lk.lock();
      job.answered = true;
      job.answer = false;
      job.cv.notify_all();
      job.cv.wait(lk, [&] { return job.done; });
      lk.unlock();
      loader.join();
      while (true) ::pause();
    }
    PyEval_RestoreThread(ts);
    try {
      deliver_logs_now();
      if (report) {
        bool go_on = false;
        if (!raised && !callback_error && !cancel->load()) {
          try {
            (*progress)(nb::str(report->stage.data(), report->stage.size()),
                        nb::str(report->what.data(), report->what.size()), report->layers_done,
                        report->layers_total, report->bytes_done, report->bytes_total);
            go_on = true;
          } catch (nb::python_error& e) {
            raised.emplace(std::move(e));
          }
        }
        if (!go_on) cancel->store(true);
        {
          std::lock_guard g(job.mu);
          job.answer = go_on;
          job.answered = true;
        }
        job.cv.notify_all();
      }
      if (!raised && PyErr_CheckSignals() != 0) {
        raised.emplace();  // takes the pending exception (KeyboardInterrupt from Ctrl-C)
        cancel->store(true);
      }
    } catch (...) {
      if (!callback_error) callback_error = std::current_exception();
      cancel->store(true);
      std::lock_guard g(job.mu);
      if (!job.answered) {  // a report waits for an answer whatever failed
        job.answer = false;
        job.answered = true;
        job.cv.notify_all();
      }
    }
    if (done) break;
    ts = PyEval_SaveThread();
  }
  loader.join();
  if (job.error) std::rethrow_exception(job.error);
  if (raised) throw std::move(*raised);
  if (callback_error) std::rethrow_exception(callback_error);
  if (!job.result && cancel->load()) {
    std::lock_guard lk(reg.mu);
    if (reg.exiting) throw std::runtime_error("load() cancelled: the interpreter is exiting");
  }
  unwrap(std::move(job.result));
}

void register_load_exit_hook() {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { cancel_loads_at_exit(); }));
}

}  // namespace talvek::py
