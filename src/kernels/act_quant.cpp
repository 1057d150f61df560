/*
 * Scalar reference forms of the activation quantizers, and the dispatch tables that choose between
 * them and the AVX2 forms. The public entry points check their preconditions, then call the level
 * the table picks: for the group quantizer, a level whose group_multiple divides gs, so the scalar
 * level (multiple 1) always qualifies. Each group goes through two passes: the first finds its
 * largest magnitude and whether every value is finite, and the second scales and rounds each value
 * to int16.
 */
#include "kernels/act_quant.hpp"

#include <cmath>

#include <immintrin.h>

#include "core/errors.hpp"
#include "kernels/exp_approx.hpp"

namespace talvek {

namespace {

// NaN gives 0 before any rounding, and the result is clamped to the int16 range: 32767.6 rounds to
// 32768 and comes out as 32767.
inline int16_t round_away_sat(float v) {
  if (std::isnan(v)) return 0;
  float r = std::round(v);  // halves away from zero
  if (r > 32767.0f) return 32767;
  if (r < -32768.0f) return -32768;
  return static_cast<int16_t>(r);
}

// Checks gs first, so the later k / gs never divides by zero; everything is checked before any
// output is written.
void check_groups(std::size_t k, std::size_t gs, std::span<int16_t> q, std::span<float> scales) {
  TALVEK_CHECK_NONZERO(gs);
  TALVEK_CHECK_EQ(q.size(), k);
  TALVEK_CHECK_EQ(scales.size(), k / gs);
  TALVEK_CHECK(k % gs == 0, "assertion failed: k % group_size == 0");
}

template <class Load>
void quantize_groups(std::size_t k, std::size_t gs, int16_t* q, float* scales, Load load) {
  const std::size_t groups = k / gs;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t base = g * gs;
    float amax = 0.0f;
    bool finite = true;
    for (std::size_t i = 0; i < gs; ++i) {
      const float a = std::fabs(load(base + i));
      // The a > amax test is false for NaN, so a NaN lane never raises amax; an infinity does,
      // which makes inv 0.
      if (a > amax) amax = a;  // NaN never wins
      finite = finite && std::isfinite(a);
    }
    // An all-zero group keeps scale 1 and inv 0, so each of its values quantizes to 0. With amax
    // 2.0, scale is 2/32767 and inv 16383.5, so the value 1.0 becomes 16383.5 and rounds away to
    // 16384.
    float scale = 1.0f, inv = 0.0f;
    if (amax > 0.0f) {
      scale = amax / 32767.0f;
      inv = 32767.0f / amax;
    }
    // A group holding NaN or an infinity keeps its integers (NaN lanes 0)
    // but gets a NaN scale, so that every product it enters is NaN: a
    // non-finite input never comes out as a plausible finite value.
    scales[g] = finite ? scale : kNonFiniteScale;
    // The second pass loads each value again rather than keeping a copy from the first pass.
    for (std::size_t i = 0; i < gs; ++i) q[base + i] = round_away_sat(load(base + i) * inv);
  }
}

}  // namespace

namespace ref {

void quantize_int16(const uint16_t* x, std::size_t n, std::size_t gs, int16_t* q, float* scales) {
  // BF16 holds the top 16 bits of an f32, so shifting it into the upper half of a 32-bit pattern
  // gives the exact float.
  quantize_groups(n, gs, q, scales, [&](std::size_t i) { return std::bit_cast<float>(static_cast<uint32_t>(x[i]) << 16); });
}

void quantize_int16(const float* x, std::size_t n, std::size_t gs, int16_t* q, float* scales) {
  quantize_groups(n, gs, q, scales, [&](std::size_t i) { return x[i]; });
}

}  // namespace ref

namespace {

using QuantizeF32 = void (*)(const float*, std::size_t, std::size_t, int16_t*, float*);
using QuantizeBf16 = void (*)(const uint16_t*, std::size_t, std::size_t, int16_t*, float*);

// The AVX2 form takes groups of whole vectors.
const KernelTable<ActQuantKernels> kActQuant(
    "act_quant", {
                     {Isa::Scalar, {static_cast<QuantizeF32>(&ref::quantize_int16),
                                    static_cast<QuantizeBf16>(&ref::quantize_int16), 1}},
                     {Isa::Avx2, {static_cast<QuantizeF32>(&avx2::quantize_int16),
                                  static_cast<QuantizeBf16>(&avx2::quantize_int16), 8}},
                 });

const KernelTable<SiluQuantizeFn> kSiluQuantize("silu_quantize", {
                                                                      {Isa::Scalar, &ref::silu_quantize_int16},
                                                                      {Isa::Avx2, &avx2::silu_quantize_int16},
                                                                  });

const ActQuantKernels& act_quant_for(std::size_t gs) {
  // The predicate keeps only the levels whose group width divides gs; the scalar level's multiple
  // of 1 passes for every gs.
  return kActQuant.get([&](const ActQuantKernels& k) { return gs % k.group_multiple == 0; });
}

}  // namespace

const KernelTable<ActQuantKernels>& act_quant_kernels() { return kActQuant; }
const KernelTable<SiluQuantizeFn>& silu_quantize_kernels() { return kSiluQuantize; }

void quantize_activation_int16(std::span<const uint16_t> x, std::size_t gs, std::span<int16_t> q,
                               std::span<float> scales) {
  check_groups(x.size(), gs, q, scales);
  act_quant_for(gs).quantize_bf16(x.data(), x.size(), gs, q.data(), scales.data());
}

void quantize_activation_int16_f32(std::span<const float> x, std::size_t gs, std::span<int16_t> q,
                                   std::span<float> scales) {
  check_groups(x.size(), gs, q, scales);
  act_quant_for(gs).quantize_f32(x.data(), x.size(), gs, q.data(), scales.data());
}

float exp_approx(float x) { return expc::exp_approx_scalar(x); }

void silu_quantize_int16(float* gate, const float* up, std::size_t n, std::size_t gs, int16_t* q, float* scales) {
  TALVEK_CHECK_NONZERO(gs);
  // Only gs is checked here: n, the array lengths and the multiples of 8 are left to the caller.
  kSiluQuantize.get()(gate, up, n, gs, q, scales);
}

namespace ref {

void silu_quantize_int16(float* gate, const float* up, std::size_t n, std::size_t gs, int16_t* q,
                         float* scales) {
  TALVEK_CHECK_NONZERO(gs);
  // Integer division: positions from groups * gs on are neither read nor written.
  const std::size_t groups = n / gs;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t base = g * gs;
    float amax = 0.0f;
    bool finite = true;
    for (std::size_t i = base; i < base + gs; ++i) {
      const float a = gate[i], b = up[i];
      // h = a * sigmoid(a) * b, where sigmoid(a) = 1 / (1 + exp(-a)) and the reciprocal comes from
      // the same estimate the SIMD form uses.
      const float e = expc::exp_approx_scalar(-a);
      const float d = 1.0f + e;
      float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));  // the 12-bit hardware estimate
      // One Newton step, r(2 - r d), roughly doubles the estimate's correct bits.
      r = r * (2.0f - r * d);
      const float h = (a * r) * b;
      gate[i] = h;
      const float ah = std::fabs(h);
      amax = ah > amax ? ah : amax;
      finite = finite && std::isfinite(ah);
    }
    float scale = 1.0f, inv = 0.0f;
    if (amax > 0.0f) {
      scale = amax / 32767.0f;
      inv = 32767.0f / amax;
    }
    scales[g] = finite ? scale : kNonFiniteScale;
    for (std::size_t i = base; i < base + gs; ++i) {
      // Round to nearest even; NaN and out-of-range give INT32_MIN, then the
      // signed saturation to 16 bits.
      const int32_t v = _mm_cvtss_si32(_mm_set_ss(gate[i] * inv));
      q[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
  }
}

}  // namespace ref

}  // namespace talvek
