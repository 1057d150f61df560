// Constants and scalar form of the exponential approximation; the SIMD forms
// in the ISA files follow the same steps lane by lane.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace talvek::expc {
namespace {  // internal linkage: included by files built with different ISA flags

inline constexpr float kLog2e = 1.442695f;
inline constexpr float kC5 = 0.0013333558f;
inline constexpr float kC4 = 0.009618129f;
inline constexpr float kC3 = 0.0555041f;
inline constexpr float kC2 = 0.2402265f;
inline constexpr float kC1 = 0.6931472f;

// x86 min/max semantics: the second operand wins when either is NaN.
inline float min_ps(float a, float b) { return a < b ? a : b; }
inline float max_ps(float a, float b) { return a > b ? a : b; }

inline float exp_approx_scalar(float x) {
  x = min_ps(x, 20.0f);
  x = max_ps(x, -20.0f);
  const float t = x * kLog2e;
  const float m = std::floor(t);
  const float f = t - m;
  float p = std::fma(kC5, f, kC4);
  p = std::fma(p, f, kC3);
  p = std::fma(p, f, kC2);
  p = std::fma(p, f, kC1);
  p = std::fma(p, f, 1.0f);
  const int32_t mi = static_cast<int32_t>(m);
  const float pow2 = std::bit_cast<float>(static_cast<uint32_t>(mi) * (1u << 23) + 0x3F800000u);
  return p * pow2;
}

}  // namespace
}  // namespace talvek::expc
