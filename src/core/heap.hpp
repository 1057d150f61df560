// Large blocks straight from the kernel, and returning freed heap memory.
#pragma once

#include <cstddef>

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

// Gives the pages of freed heap memory back (glibc's malloc_trim(0), which
// trims every arena); a no-op with other C libraries.
void release_heap();

}  // namespace talvek
