// Progress of long operations (cache builds and loads) for a host that wants
// to show it. The hook is called only from the thread that runs the load,
// never from a pool thread, at most a few times per second (the first and the
// last report of each step always go through). Returning false asks the load
// to stop; it then fails with kCancelled and releases everything it holds.
//
// A hook may also carry a cancellation flag that another thread sets (the
// binding does on Ctrl-C): every report, and the waits and loops that call
// cancelled() between reports, see it at once, whatever the interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace talvek {

struct ProgressEvent {
  std::string_view stage;  // "build" or "load"
  std::string_view what;   // the cache: "cpu", "marlin", "cpu+marlin", "gguf"
  uint64_t layers_done = 0, layers_total = 0;
  uint64_t bytes_done = 0, bytes_total = 0;  // bytes read (builds: checkpoint bytes; loads: cache bytes)
};

inline constexpr const char* kCancelled = "Load cancelled by the progress callback";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class ProgressHook {
 public:
  using Fn = std::function<bool(const ProgressEvent&)>;
  ProgressHook() = default;
  explicit ProgressHook(Fn fn, double min_interval_seconds = 0.25, CancelFlag cancel = nullptr)
      : fn_(std::move(fn)), interval_(min_interval_seconds), cancel_(std::move(cancel)) {}

  // False when the hook asked to stop or the load was cancelled. Reports
  // closer together than the interval are dropped unless they start or
  // finish a step.
  bool report(const ProgressEvent& e) const {
    if (cancelled()) return false;
    if (!fn_) return true;
    const auto now = Clock::now();
    const bool edge = e.bytes_done == 0 || e.bytes_done >= e.bytes_total;
    if (!edge && std::chrono::duration<double>(now - last_).count() < interval_) return true;
    last_ = now;
    return fn_(e);
  }
  bool active() const { return static_cast<bool>(fn_); }
  // Whether the load was cancelled from outside (cheap: call it in loops).
  bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  Fn fn_;
  double interval_ = 0.25;
  CancelFlag cancel_;
  mutable Clock::time_point last_{};
};

}  // namespace talvek
