// Vectors for weight arrays: 64-byte aligned (whole cache lines for the SIMD
// kernels) and default-initialised, so that resize() of a buffer that is about
// to be overwritten by a copy does not first zero it. Code that needs zeros
// asks for them explicitly: AVec<T>(n, T{}). Blocks of kMappedBlockMin bytes
// or more are pages of their own (core/heap.hpp), given back to the system
// when freed.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/heap.hpp"

namespace talvek {

template <class T>
struct DefaultInitAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};

  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kMappedBlockMin) return static_cast<T*>(map_block(bytes));
    return static_cast<T*>(::operator new(bytes, kAlign));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= kMappedBlockMin)
      unmap_block(p, n * sizeof(T));
    else
      ::operator delete(p, kAlign);
  }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0 && std::is_trivially_default_constructible_v<U>)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const DefaultInitAllocator<U>&) const noexcept { return true; }
};

template <class T>
using AVec = std::vector<T, DefaultInitAllocator<T>>;

template <class T>
AVec<T> zeros(std::size_t n) {
  return AVec<T>(n, T{});
}

}  // namespace talvek
