// BF16 values are held as their raw 16 bits; widening puts them in the upper
// half of an f32. Every f32 -> BF16 conversion of the system rounds to nearest
// even on the bit pattern with no special case for NaN or infinity.
#pragma once

#include <bit>
#include <cstdint>

namespace talvek {

inline float bf16_to_f32(uint16_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v) << 16); }

inline uint16_t f32_to_bf16(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  x += 0x7FFFu + ((x >> 16) & 1u);  // wrapping add
  return static_cast<uint16_t>(x >> 16);
}

}  // namespace talvek
