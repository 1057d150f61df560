#include "weights/quantize.hpp"

#include <cmath>

#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "weights/quantize_simd.hpp"

namespace talvek {

std::optional<std::string> group_size_error(uint64_t gs, unsigned cpu_bits) {
  const uint64_t limit = cpu_bits == 8 ? 512 : 8192;
  if (gs == 0 || gs % 16 != 0 || (cpu_bits != 0 && gs >= limit)) {
    if (cpu_bits == 0) return fmt::format("group_size must be a positive multiple of 16, got {}", gs);
    return fmt::format("group_size must be a multiple of 16 below {} for INT{} CPU experts, got {}", limit, cpu_bits,
                       gs);
  }
  return std::nullopt;
}

namespace {

void check_shape(std::size_t len, uint64_t rows, uint64_t cols, uint64_t gs, bool int4) {
  TALVEK_CHECK_EQ(static_cast<uint64_t>(len), rows * cols);
  TALVEK_CHECK_NONZERO(gs);
  TALVEK_CHECK(cols % gs == 0, "cols ({}) must be divisible by group_size ({})", cols, gs);
  if (int4) TALVEK_CHECK(cols % 8 == 0, "cols ({}) must be divisible by {}", cols, 8);
}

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

QuantizedInt4 quantize_int4(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t gs, bool use_simd) {
  check_shape(data.size(), rows, cols, gs, true);
  QuantizedInt4 q;
  q.rows = rows;
  q.cols = cols;
  q.group_size = gs;
  q.packed.resize(rows * (cols / 8));
  q.scales.resize(rows * (cols / gs));
  if (use_simd && gs % 16 == 0 && active_simd_level() >= SimdLevel::Avx512) {
    quant_avx512::quantize_int4_rows(data.data(), rows, cols, gs, q.packed.data(), q.scales.data());
    return q;
  }
  if (use_simd && gs % 8 == 0 && active_simd_level() >= SimdLevel::Avx2) {
    quant_avx2::quantize_int4_rows(data.data(), rows, cols, gs, q.packed.data(), q.scales.data());
    return q;
  }
  // Position by position: a word of 8 positions may span two groups when the
  // group size is not a multiple of 8, and each nibble takes its own group's
  // scale.
  const uint64_t groups = cols / gs;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t* row = data.data() + r * cols;
    uint32_t* out = q.packed.data() + r * (cols / 8);
    for (uint64_t w = 0; w < cols / 8; ++w) out[w] = 0;
    for (uint64_t g = 0; g < groups; ++g) {
      float inv;
      q.scales[r * groups + g] = group_scale(row + g * gs, gs, 7.0f, inv);
      for (uint64_t k = g * gs; k < (g + 1) * gs; ++k) {
        const int32_t v = quantize_value(bf16_to_f32(row[k]), inv, -8.0f, 7.0f);
        out[k / 8] |= static_cast<uint32_t>(v + 8) << (4 * (k % 8));
      }
    }
  }
  return q;
}

QuantizedInt8 quantize_int8(std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t gs, bool use_simd) {
  check_shape(data.size(), rows, cols, gs, false);
  QuantizedInt8 q;
  q.rows = rows;
  q.cols = cols;
  q.group_size = gs;
  q.packed.resize(rows * cols);
  q.scales.resize(rows * (cols / gs));
  if (use_simd && gs % 16 == 0 && active_simd_level() >= SimdLevel::Avx512) {
    quant_avx512::quantize_int8_rows(data.data(), rows, cols, gs, q.packed.data(), q.scales.data());
    return q;
  }
  if (use_simd && gs % 8 == 0 && active_simd_level() >= SimdLevel::Avx2) {
    quant_avx2::quantize_int8_rows(data.data(), rows, cols, gs, q.packed.data(), q.scales.data());
    return q;
  }
  const uint64_t groups = cols / gs;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t* row = data.data() + r * cols;
    int8_t* out = q.packed.data() + r * cols;
    for (uint64_t g = 0; g < groups; ++g) {
      float inv;
      q.scales[r * groups + g] = group_scale(row + g * gs, gs, 127.0f, inv);
      for (uint64_t i = g * gs; i < (g + 1) * gs; ++i)
        out[i] = static_cast<int8_t>(quantize_value(bf16_to_f32(row[i]), inv, -128.0f, 127.0f));
    }
  }
  return q;
}

}  // namespace talvek
