// Software prefetch of the head of a weight array, shared by the layer
// forwards.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace talvek {

// Bytes a kernel sweep reads before its own prefetching reaches ahead of it.
constexpr std::size_t kHeadBytes = 256 * 1024;

// Prefetch into L2 of the head of a weight array. The prefetch helpers are
// always inlined: GCC treats a separate function that only prefetches as
// free of effects and deletes the calls.
[[gnu::always_inline]] inline void prefetch_head(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  const std::size_t n = bytes < kHeadBytes ? bytes : kHeadBytes;
  for (std::size_t off = 0; off < n; off += 64) _mm_prefetch(c + off, _MM_HINT_T1);
}

}  // namespace talvek
