// Scalar steps shared by the GGML integer kernels of every instruction set, so
// that the f32 arithmetic outside the lanes is written once.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "kernels/f16.hpp"
#include "kernels/ggml_types.hpp"

namespace talvek::gg {
// Internal linkage: compiled into files with different ISA flags.
namespace {

inline float f16(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return f16_to_f32(h);
}

// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)): the order of the usual
// 256-bit horizontal sum (halves, then 64-bit, then 32-bit).
inline float lane_sum(const float* l) {
  const float t0 = l[0] + l[4], t1 = l[1] + l[5], t2 = l[2] + l[6], t3 = l[3] + l[7];
  return (t0 + t2) + (t1 + t3);
}

constexpr std::size_t kQ8Bytes = 34, kQ4Bytes = 18, kQ4KBytes = 144, kQ5KBytes = 176, kQ6KBytes = 210;

// The descriptors' arrays and sizes as the bodies index them.
struct Raw {
  const uint8_t* w;
  const int16_t* xq;
  const float* xs;
  const int32_t* xsum;
  std::size_t rows, cols;
};
inline Raw raw(const GgmlMatrix& m, const BlockActivation& x) {
  return {m.data.data(), x.values.data(), x.scales.data(), x.sums.data(), m.rows, m.cols};
}

}  // namespace
}  // namespace talvek::gg
