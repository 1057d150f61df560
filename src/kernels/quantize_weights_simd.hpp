// The pieces shared by the scalar and the vector forms of the weight
// quantizers (same results as the scalar code): the BF16 conversions, the
// absmax rule's scalar steps, the loop of the vector absmax bodies, and the
// scalar steps of the least-squares search. Included by the scalar reference
// and by the files of the AVX2 and AVX-512 levels.
#pragma once

#include <cmath>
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

// ---------------------------------------------------------------- absmax rule

// round-half-away-from-zero of x * inv, clamped to [qmin, qmax]; NaN gives 0.
// The product is clamped to +-256 first, which cannot change a result that is
// clamped to 8 bits afterwards, so the truncation below stays in range.
inline int32_t quantize_value(float x, float inv, float qmin, float qmax) {
  float v = x * inv;
  if (std::isnan(v)) return 0;
  v = v < -256.0f ? -256.0f : (v > 256.0f ? 256.0f : v);
  const float a = std::fabs(v);
  const float t = static_cast<float>(static_cast<int32_t>(a));
  float r = t + ((a - t) >= 0.5f ? 1.0f : 0.0f);
  r = std::copysign(r, v);
  r = r < qmin ? qmin : (r > qmax ? qmax : r);
  return static_cast<int32_t>(r);
}

// Scale of one group: amax / qmax rounded to BF16 (1.0 for an all-zero or
// all-NaN group); returns the BF16 bits and the inverse of the rounded value.
inline uint16_t group_scale(const uint16_t* x, uint64_t gs, float qmax, float& inv) {
  float amax = 0.0f;
  for (uint64_t i = 0; i < gs; ++i) {
    const float a = std::fabs(from_bf16(x[i]));
    if (a > amax) amax = a;  // NaN never wins
  }
  const float scale = amax == 0.0f ? 1.0f : amax / qmax;
  const uint16_t bits = to_bf16(scale);
  const float s = from_bf16(bits);
  inv = s != 0.0f ? 1.0f / s : 0.0f;
  return bits;
}

// One INT4 group by the absmax rule into whole words (gs a multiple of 8):
// the groups the least-squares search leaves to it.
inline uint16_t absmax_group_int4(const uint16_t* x, uint64_t gs, uint32_t* words) {
  float inv;
  const uint16_t bits = group_scale(x, gs, 7.0f, inv);
  for (uint64_t w = 0; w < gs / 8; ++w) {
    uint32_t word = 0;
    for (uint64_t i = 0; i < 8; ++i)
      word |= static_cast<uint32_t>(quantize_value(from_bf16(x[8 * w + i]), inv, -8.0f, 7.0f) + 8) << (4 * i);
    words[w] = word;
  }
  return bits;
}

// The loop of every vector absmax quantizer: per row and group, the scale
// from the group's largest magnitude (amax_of), rounded to BF16 as it is
// stored, and its inverse; then store(r, i, quant(row + i, inv)) for the
// group's positions, Lanes at a time.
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

// ------------------------------------------------------ least-squares search
//
// Per group (NaN values count as 0): hi = the largest value and lo = the
// smallest, both taken with 0; amax = max(hi, -lo). The end of larger
// magnitude is put on the -8 side of the codes (a negative scale when it is
// hi). Each candidate c quantizes the group with inv = (+-d_c) / amax,
// q = clamp(rint(x * inv), -8, 7) (ties to even), and refits the scale by
// least squares for those codes: s = bf16(P / Q) with P = sum x*q and
// Q = sum q*q, both summed in f32 in position order. Its squared error up to
// the common sum of x^2 is e = s * (s * Q - 2 * P), in f64. The first
// candidate of the smallest e gives the codes and the scale.
//
// x * q is exact in f32 (8 + 4 significant bits), so a fused multiply-add
// gives the same sums; Q is a sum of small integers, exact in any order. The
// vector bodies run one group per lane, so each lane adds in position order.
//
// Groups whose amax is outside [2^-120, 2^100] (all zeros or NaNs, an
// infinity, values so small or large that the sums could leave the f32
// range) take the absmax rule.

inline constexpr int kMseCandidates = 6;
inline constexpr float kMseDivisors[kMseCandidates] = {7.0f, 7.5f, 8.0f, 8.5f, 9.0f, 9.5f};
inline constexpr float kMseLowest = 0x1p-120f, kMseHighest = 0x1p100f;

inline bool mse_searchable(float amax) { return amax >= kMseLowest && amax <= kMseHighest; }

// Ties to even whatever the floating-point environment's rounding mode.
inline float mse_code(float x, float inv) {
  const float v = __builtin_roundevenf(x * inv);
  return v < -8.0f ? -8.0f : (v > 7.0f ? 7.0f : v);
}

// One group of gs values at src by the least-squares rule (x: gs floats of
// working memory); emit(i, q) takes each position's code. Returns the
// scale's BF16 bits.
template <class Emit>
inline uint16_t mse_group(const uint16_t* src, uint64_t gs, float* x, Emit emit) {
  float hi = 0.0f, lo = 0.0f;
  for (uint64_t i = 0; i < gs; ++i) {
    const float v = from_bf16(src[i]);
    x[i] = std::isnan(v) ? 0.0f : v;
    hi = x[i] > hi ? x[i] : hi;
    lo = x[i] < lo ? x[i] : lo;
  }
  const float amax = hi > -lo ? hi : -lo;
  if (!mse_searchable(amax)) {
    float inv;
    const uint16_t bits = group_scale(src, gs, 7.0f, inv);
    for (uint64_t i = 0; i < gs; ++i) emit(i, quantize_value(from_bf16(src[i]), inv, -8.0f, 7.0f));
    return bits;
  }
  const bool negative = hi > -lo;
  uint16_t best_bits = 0;
  double best_err = 0.0;
  float best_inv = 0.0f;
  for (int c = 0; c < kMseCandidates; ++c) {
    const float inv = (negative ? -kMseDivisors[c] : kMseDivisors[c]) / amax;
    float p = 0.0f, q2 = 0.0f;
    for (uint64_t i = 0; i < gs; ++i) {
      const float q = mse_code(x[i], inv);
      p += x[i] * q;
      q2 += q * q;
    }
    const uint16_t bits = to_bf16(p / q2);
    const double s = from_bf16(bits);
    const double err = s * (s * static_cast<double>(q2) - 2.0 * static_cast<double>(p));
    if (c == 0 || err < best_err) {
      best_bits = bits;
      best_err = err;
      best_inv = inv;
    }
  }
  for (uint64_t i = 0; i < gs; ++i) emit(i, static_cast<int32_t>(mse_code(x[i], best_inv)));
  return best_bits;
}

// The same into whole words (gs a multiple of 8).
inline uint16_t mse_group_words(const uint16_t* src, uint64_t gs, float* x, uint32_t* words) {
  for (uint64_t w = 0; w < gs / 8; ++w) words[w] = 0;
  return mse_group(src, gs, x, [&](uint64_t i, int32_t q) {
    words[i / 8] |= static_cast<uint32_t>(q + 8) << (4 * (i % 8));
  });
}

}  // namespace
}  // namespace talvek::quant_simd
