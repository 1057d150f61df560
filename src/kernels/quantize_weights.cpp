#include "kernels/quantize_weights.hpp"

#include <cmath>

#include "core/bf16.hpp"

namespace talvek {

namespace {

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
    const float a = std::fabs(bf16_to_f32(x[i]));
    if (a > amax) amax = a;  // NaN never wins
  }
  const float scale = amax == 0.0f ? 1.0f : amax / qmax;
  const uint16_t bits = f32_to_bf16(scale);
  const float s = bf16_to_f32(bits);
  inv = s != 0.0f ? 1.0f / s : 0.0f;
  return bits;
}

}  // namespace

namespace ref {

// Position by position: a word of 8 positions may span two groups when the
// group size is not a multiple of 8, and each nibble takes its own group's
// scale.
void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales) {
  const uint64_t groups = cols / gs;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t* row = data + r * cols;
    uint32_t* out = packed + r * (cols / 8);
    for (uint64_t w = 0; w < cols / 8; ++w) out[w] = 0;
    for (uint64_t g = 0; g < groups; ++g) {
      float inv;
      scales[r * groups + g] = group_scale(row + g * gs, gs, 7.0f, inv);
      for (uint64_t k = g * gs; k < (g + 1) * gs; ++k) {
        const int32_t v = quantize_value(bf16_to_f32(row[k]), inv, -8.0f, 7.0f);
        out[k / 8] |= static_cast<uint32_t>(v + 8) << (4 * (k % 8));
      }
    }
  }
}

void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales) {
  const uint64_t groups = cols / gs;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t* row = data + r * cols;
    int8_t* out = packed + r * cols;
    for (uint64_t g = 0; g < groups; ++g) {
      float inv;
      scales[r * groups + g] = group_scale(row + g * gs, gs, 127.0f, inv);
      for (uint64_t i = g * gs; i < (g + 1) * gs; ++i)
        out[i] = static_cast<int8_t>(quantize_value(bf16_to_f32(row[i]), inv, -128.0f, 127.0f));
    }
  }
}

}  // namespace ref

namespace {
const KernelTable<QuantizeWeightsKernels> kQuantizeWeights(
    "quantize_weights", {
                            {Isa::Scalar, {&ref::quantize_int4_rows, &ref::quantize_int8_rows, 1}},
                            {Isa::Avx2, {&avx2::quantize_int4_rows, &avx2::quantize_int8_rows, 8}},
                            {Isa::Avx512, {&avx512::quantize_int4_rows, &avx512::quantize_int8_rows, 16}},
                        });

const QuantizeWeightsKernels& for_groups(uint64_t gs) {
  return kQuantizeWeights.get([&](const QuantizeWeightsKernels& k) { return gs % k.group_multiple == 0; });
}
}  // namespace

const KernelTable<QuantizeWeightsKernels>& quantize_weights_kernels() { return kQuantizeWeights; }

void quantize_int4_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, uint32_t* packed,
                        uint16_t* scales) {
  for_groups(gs).int4_rows(data, rows, cols, gs, packed, scales);
}

void quantize_int8_rows(const uint16_t* data, uint64_t rows, uint64_t cols, uint64_t gs, int8_t* packed,
                        uint16_t* scales) {
  for_groups(gs).int8_rows(data, rows, cols, gs, packed, scales);
}

}  // namespace talvek
