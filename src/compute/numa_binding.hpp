// Thread binding around one expert in NUMA mode, shared by the layer forwards.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/numa.hpp"

namespace talvek {

// Binds a pool thread to an expert's node for the expert's duration. The
// thread that called the layer forward (the host's, or the engine's worker)
// may run tasks too; it is never bound, so it keeps whatever CPU affinity its
// owner gave it.
struct NodeBinding {
  const numa::Api& api;
  bool bound;
  NodeBinding(const numa::Api& a, uint64_t node, std::thread::id caller)
      : api(a), bound(std::this_thread::get_id() != caller) {
    if (bound) numa::run_on_node(static_cast<int>(node), api);
  }
  ~NodeBinding() {
    if (bound) numa::run_on_node(-1, api);
  }
  NodeBinding(const NodeBinding&) = delete;
  NodeBinding& operator=(const NodeBinding&) = delete;
};

}  // namespace talvek
