// The Python engine object and its access guards, shared by the binding
// files that add methods to TalvekEngine.
#pragma once

#include <optional>
#include <stdexcept>

#include "engine/engine.hpp"
#include "python/common.hpp"

namespace talvek::py {

struct PyEngine {
  Engine core;
  // 0: free; > 0: that many shared holders; -1: one exclusive holder. Only
  // touched with the interpreter lock held.
  int borrow = 0;
  PyEngine(bool parallel, std::optional<uint64_t> threads, bool skip) : core(parallel, threads, skip) {}
};

// Access guards: a conflicting call fails at once instead of waiting.
struct Shared {
  PyEngine& e;
  explicit Shared(PyEngine& eng) : e(eng) {
    if (e.borrow < 0) throw std::runtime_error("Already mutably borrowed");
    ++e.borrow;
  }
  ~Shared() { --e.borrow; }
};

struct Exclusive {
  PyEngine& e;
  explicit Exclusive(PyEngine& eng) : e(eng) {
    if (e.borrow != 0) throw std::runtime_error("Already borrowed");
    e.borrow = -1;
  }
  ~Exclusive() { e.borrow = 0; }
};

// The layer index of a forward entry point: any Python int. One that no layer
// can have (negative, or past 64 bits) raises what an index past the loaded
// layers raises (ValueError naming it), not OverflowError.
uint64_t layer_arg(PyEngine& self, const nb::int_& v);

}  // namespace talvek::py
