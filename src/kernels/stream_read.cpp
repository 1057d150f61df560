/*
 * Bandwidth-probe read: the scalar body XORs the range one 8-byte word at a time, and stream_read
 * calls the level that find_uncapped returns, not the one the cap picks.
 */
#include "kernels/stream_read.hpp"

#include <cstring>

namespace talvek {

namespace ref {
uint64_t stream_read(const uint8_t* p, std::size_t bytes) {
  uint64_t acc = 0;
  for (std::size_t i = 0; i < bytes; i += 8) {
    uint64_t v;
    // memcpy reads each word without assuming alignment or breaking the type-aliasing rules.
    std::memcpy(&v, p + i, 8);
    acc ^= v;
  }
  return acc;
}
}  // namespace ref

namespace {
const KernelTable<StreamReadFn> kStreamRead("stream_read", {
                                                              {Isa::Scalar, &ref::stream_read},
                                                              {Isa::Avx2, &avx2::stream_read},
                                                              {Isa::Avx512, &avx512::stream_read},
                                                          });
}  // namespace

const KernelTable<StreamReadFn>& stream_read_kernels() { return kStreamRead; }

uint64_t stream_read(const uint8_t* p, std::size_t bytes) { return (*kStreamRead.find_uncapped())(p, bytes); }

}  // namespace talvek
