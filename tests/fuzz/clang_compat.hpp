// Included ahead of every file of the fuzz build (clang 16): what GCC 12 has
// and clang 16 lacks, with the same results.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_roundevenf)
#include <cmath>
// Ties to even: nearbyint in the default rounding mode, which nothing here
// changes.
inline float talvek_fuzz_roundevenf(float x) { return std::nearbyint(x); }
#define __builtin_roundevenf talvek_fuzz_roundevenf
#endif
