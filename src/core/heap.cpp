#include "core/heap.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace talvek {

void release_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace talvek
