// The loop shared by the vector forms of the weight quantizers (same results
// as the scalar code). Included by the files of the AVX2 and AVX-512 levels.
#pragma once

#include <cstdint>
#include <cstring>

namespace talvek::quant_simd {
// Internal linkage: included by files built with different ISA flags.
namespace {

inline uint16_t to_bf16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  x += 0x7FFFu + ((x >> 16) & 1u);
  return static_cast<uint16_t>(x >> 16);
}

inline float from_bf16(uint16_t b) {
  const uint32_t x = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

// The loop of every vector quantizer: per row and group, the scale from the
// group's largest magnitude (amax_of), rounded to BF16 as it is stored, and
// its inverse; then store(r, i, quant(row + i, inv)) for the group's
// positions, Lanes at a time.
template <int Lanes, class Amax, class Quant, class Store>
inline void quantize_groups(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint16_t* scales,
                            float qmax, Amax amax_of, Quant quant, Store store) {
  const uint64_t groups = cols / gs;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t* row = data + r * cols;
    for (uint64_t g = 0; g < groups; ++g) {
      const float amax = amax_of(row + g * gs, gs);
      const float scale = amax == 0.0f ? 1.0f : amax / qmax;
      const uint16_t bits = to_bf16(scale);
      const float s = from_bf16(bits);
      const float inv = s != 0.0f ? 1.0f / s : 0.0f;
      scales[r * groups + g] = bits;
      for (uint64_t i = g * gs; i < (g + 1) * gs; i += Lanes) store(r, i, quant(row + i, inv));
    }
  }
}

}  // namespace
}  // namespace talvek::quant_simd
