#include "core/heap.hpp"

#include <sys/mman.h>

#include <cstdlib>  // defines __GLIBC__ on glibc
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace talvek {

void* map_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_block(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, bytes);
}

void release_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace talvek
