// Returning freed heap memory to the operating system.
#pragma once

namespace talvek {

// Gives the pages of freed heap memory back (glibc's malloc_trim(0), which
// trims every arena); a no-op with other C libraries. Large freed blocks
// otherwise stay in the process: glibc raises its mmap threshold after big
// frees, so later allocations of that size come from arenas that are not
// shrunk on their own.
void release_heap();

}  // namespace talvek
