/*
 * Registers the four per-level multiply-add peak loops in one kernel table and forwards the public
 * entry point to the entry that table selects.
 */
#include "kernels/mac_peak.hpp"

namespace talvek {

namespace {
// Only these four levels have entries, each pointing at the loop of its own namespace.
const KernelTable<MacPeakFn> kMacPeak("mac_peak", {
                                                      {Isa::Avx2, &avx2::mac_peak_loop},
                                                      {Isa::Avx2Vnni, &avx2vnni::mac_peak_loop},
                                                      {Isa::Avx512, &avx512::mac_peak_loop},
                                                      {Isa::Avx512Vnni, &avx512vnni::mac_peak_loop},
                                                  });
}  // namespace

const KernelTable<MacPeakFn>& mac_peak_kernels() { return kMacPeak; }

// Each call goes through get(), so the loop run follows the table's current choice; the chosen
// loop sets macs.
uint64_t mac_peak_loop(uint64_t iterations, uint64_t& macs) { return kMacPeak.get()(iterations, macs); }

}  // namespace talvek
