// TalvekEngine.load without the interpreter lock. A load may build caches for
// hours or wait as long on another process's build lock; holding the
// interpreter lock meanwhile froze every Python thread of the host, ignored
// Ctrl-C, and deadlocked against a progress callback that let another thread
// run into a load of the same directory.
//
// The load runs on a thread of its own ("talvek-load") while the calling
// thread waits with the interpreter lock released, the engine's exclusive
// access held throughout. Every 50 ms, and whenever the load has a progress
// report, the caller takes the lock back: it runs the progress callback,
// delivers queued log records to Python's logging, and checks for signals.
// A pending exception (KeyboardInterrupt, or what the callback raised)
// cancels the load, which releases its build locks and removes its temporary
// files before the exception is raised.
//
// At interpreter exit (an atexit hook that runs while the interpreter is
// still whole) every load in progress is cancelled and waited for, and later
// loads are refused: a daemon thread that took the interpreter lock back
// after finalization began would be ended by an unwind through the binding
// layer's noexcept frames, which aborts the process.
#pragma once

#include <optional>

#include "engine/engine.hpp"
#include "python/common.hpp"
#include "python/engine_object.hpp"

namespace talvek::py {

// Loads into self.core; the caller holds the engine's exclusive access and
// the interpreter lock (held again when this returns or raises).
void load_released(PyEngine& self, LoadArgs args, const std::optional<nb::callable>& progress);

// Registers the exit hook above (after the engines' own, so that it runs
// first).
void register_load_exit_hook();

}  // namespace talvek::py
