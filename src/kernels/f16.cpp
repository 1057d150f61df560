/*
 * Converts IEEE binary16 to f32 exactly through its bits, and registers a table that picks a
 * scalar loop or an AVX2 body for arrays.
 */
#include "kernels/f16.hpp"

#include <bit>
#include <cstring>

namespace talvek {

float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13) | (mant != 0 ? 0x00400000u : 0u);  // inf, or quiet NaN with payload
  } else if (exp != 0) {
    // The exponent bias changes from 15 to 127, hence +112; half 1.0 (0x3C00) has exponent 15 and
    // becomes 127.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;  // signed zero
  } else {
    // Subnormal: normalise (the value is mant x 2^-24, exact in f32).
    int e = 113;
    // Shifts until the implicit bit appears, lowering the exponent each time. For mant = 1 that
    // takes ten shifts and leaves e = 103, which is 2^-24.
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((mant & 0x3FF) << 13);
  }
  return std::bit_cast<float>(bits);
}

namespace ref {
void f16_to_f32_array(const uint8_t* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    uint16_t h;
    // memcpy reads the two bytes at any alignment.
    std::memcpy(&h, src + 2 * i, 2);
    dst[i] = f16_to_f32(h);
  }
}
}  // namespace ref

namespace {
const KernelTable<F16ArrayFn> kF16("f16_to_f32", {
                                                     {Isa::Scalar, &ref::f16_to_f32_array},
                                                     {Isa::Avx2, &avx2::f16_to_f32_array},
                                                 });
}  // namespace

const KernelTable<F16ArrayFn>& f16_kernels() { return kF16; }

// Resolves the table on every call, counting the level it chose.
void f16_to_f32_array(const uint8_t* src, float* dst, std::size_t n) { kF16.get()(src, dst, n); }

}  // namespace talvek
