// The read of the bandwidth probe: XOR of every 64-bit word of [p, p + bytes)
// (bytes a multiple of 256, p 64-byte aligned), with the widest loads the
// processor has. The probe measures the machine, not a code path, so this is
// the one operation the TALVEK_SIMD cap does not govern.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.hpp"

namespace talvek {

uint64_t stream_read(const uint8_t* p, std::size_t bytes);

using StreamReadFn = uint64_t (*)(const uint8_t* p, std::size_t bytes);
const KernelTable<StreamReadFn>& stream_read_kernels();

namespace ref {
uint64_t stream_read(const uint8_t* p, std::size_t bytes);
}
namespace avx2 {
uint64_t stream_read(const uint8_t* p, std::size_t bytes);
}
namespace avx512 {
uint64_t stream_read(const uint8_t* p, std::size_t bytes);
}

}  // namespace talvek
