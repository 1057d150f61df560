#include "kernels/stream_params.hpp"

#include <atomic>

namespace talvek {

namespace {
// Read at the start of every sweep and written by loads and tuning, which
// may overlap another engine's calls: each field on its own is enough.
std::atomic<uint32_t> g_matmul{StreamParams{}.matmul_ahead};
std::atomic<uint32_t> g_gguf{StreamParams{}.gguf_ahead};
std::atomic<uint32_t> g_amx{StreamParams{}.amx_ahead};
}  // namespace

StreamParams stream_params() {
  return {g_matmul.load(std::memory_order_relaxed), g_gguf.load(std::memory_order_relaxed),
          g_amx.load(std::memory_order_relaxed)};
}

void set_stream_params(const StreamParams& p) {
  g_matmul.store(p.matmul_ahead, std::memory_order_relaxed);
  g_gguf.store(p.gguf_ahead, std::memory_order_relaxed);
  g_amx.store(p.amx_ahead, std::memory_order_relaxed);
}

}  // namespace talvek
