// Large blocks straight from the kernel, and returning freed heap memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvek {

// Blocks of at least this many bytes are mapped pages of their own
// (map_block), so that freeing one returns its memory to the system whatever
// the allocator does: glibc raises its mmap threshold after a large free and
// then serves blocks of that size from arenas that only shrink from the top,
// so whether a freed expert array stayed resident depended on which thread's
// arena had served it.
inline constexpr std::size_t kMappedBlockMin = std::size_t{64} << 10;

// `bytes` (> 0) of zeroed, page-aligned, private anonymous memory;
// std::bad_alloc when the system refuses.
void* map_block(std::size_t bytes);
// Unmaps a block of map_block(bytes).
void unmap_block(void* p, std::size_t bytes) noexcept;

// A block of pages of its own for large, long-lived arrays (a layer's
// experts): mapped on creation, unmapped when the last owner goes. Blocks of
// 2 MiB or more start on a 2 MiB boundary and ask for huge pages, so that
// streaming through them costs few TLB misses where the system grants them.
class PageBlock {
 public:
  PageBlock() = default;
  // `bytes` zeroed bytes (none for 0); std::bad_alloc when the system refuses.
  explicit PageBlock(std::size_t bytes);
  PageBlock(PageBlock&& o) noexcept;
  PageBlock& operator=(PageBlock&& o) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  ~PageBlock();
  uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  void* map_ = nullptr;  // the mapping (data_ may start later within it)
  std::size_t map_size_ = 0;
};

// Gives the pages of freed heap memory back (glibc's malloc_trim(0), which
// trims every arena); a no-op with other C libraries.
void release_heap();

}  // namespace talvek
