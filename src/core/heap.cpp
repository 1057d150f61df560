/*
 * Maps anonymous pages straight from the kernel for large blocks. PageBlock owns one mapping, made
 * 2 MiB larger for blocks of 2 MiB or more, so that its data can start on a 2 MiB boundary inside
 * it; a move hands the mapping over and leaves the source empty. release_heap asks glibc to return
 * freed pages.
 */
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

PageBlock::PageBlock(std::size_t bytes) {
  // A size of zero maps nothing and leaves data() null.
  if (bytes == 0) return;
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const bool huge = bytes >= kHuge;
  // The extra 2 MiB leaves room to slide the start up to the next boundary; the check below
  // refuses a size whose sum wraps around.
  const std::size_t span = huge ? bytes + kHuge : bytes;
  if (span < bytes) throw std::bad_alloc();
  map_ = map_block(span);
  map_size_ = span;
  auto* p = static_cast<uint8_t*>(map_);
  if (huge) {
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    // Advances to the next 2 MiB boundary, or not at all when already aligned (the outer modulo
    // turns a full step into 0); an address 0x1000 past a boundary moves 0x1FF000 on.
    p += (kHuge - addr % kHuge) % kHuge;
#if defined(MADV_HUGEPAGE)
    ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: refused where the system has none
#endif
  }
  data_ = p;
  size_ = bytes;
}

PageBlock::PageBlock(PageBlock&& o) noexcept
    : data_(o.data_), size_(o.size_), map_(o.map_), map_size_(o.map_size_) {
  o.data_ = nullptr;
  o.map_ = nullptr;
  o.size_ = o.map_size_ = 0;
}

PageBlock& PageBlock::operator=(PageBlock&& o) noexcept {
  // Without this guard a self-move would unmap the block it keeps.
  if (this != &o) {
    release();
    data_ = o.data_;
    size_ = o.size_;
    map_ = o.map_;
    map_size_ = o.map_size_;
    o.data_ = nullptr;
    o.map_ = nullptr;
    o.size_ = o.map_size_ = 0;
  }
  return *this;
}

PageBlock::~PageBlock() { release(); }

void PageBlock::release() noexcept {
  // Unmaps the whole mapping by map_ and map_size_, not the aligned data_ and size_.
  unmap_block(map_, map_size_);
  map_ = nullptr;
  data_ = nullptr;
  size_ = map_size_ = 0;
}

void release_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace talvek
