// The multiply-add peak of the instructions the integer kernels use: a short
// loop of independent accumulators (16-bit pair dot products: vpdpwssd where
// the level has VNNI, vpmaddwd + vpaddd otherwise), for the benchmarks'
// fraction of the peak. Returns the multiply-adds done (to keep the loop).
#pragma once

#include <cstdint>

#include "kernels/dispatch.hpp"

namespace talvek {

// `iterations` rounds of independent dot products (16 accumulators on 512
// bits, 12 on 256) at the active level; the multiply-adds done in `macs`.
uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs);

using MacPeakFn = uint64_t (*)(uint64_t iterations, uint64_t& macs);
const KernelTable<MacPeakFn>& mac_peak_kernels();

namespace avx2 {
uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs);
}
namespace avx2vnni {
uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs);
}
namespace avx512 {
uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs);
}
namespace avx512vnni {
uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs);
}

}  // namespace talvek
