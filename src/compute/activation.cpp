#include "compute/activation.hpp"

#include "core/errors.hpp"
#include "kernels/act_quant.hpp"

namespace talvek {

namespace {

// The step over the quantizers of `Steps`: the dispatched kernels, or their
// scalar references.
struct Dispatched {
  static void quantize(std::span<const float> x, std::size_t gs, std::span<int16_t> q, std::span<float> scales) {
    quantize_activation_int16_f32(x, gs, q, scales);
  }
  static void silu(float* gate, const float* up, std::size_t n, std::size_t gs, int16_t* q, float* scales) {
    silu_quantize_int16(gate, up, n, gs, q, scales);
  }
};

struct Reference {
  static void quantize(std::span<const float> x, std::size_t gs, std::span<int16_t> q, std::span<float> scales) {
    TALVEK_CHECK_EQ(q.size(), x.size());
    TALVEK_CHECK_EQ(scales.size(), x.size() / gs);
    ref::quantize_int16(x.data(), x.size(), gs, q.data(), scales.data());
  }
  static void silu(float* gate, const float* up, std::size_t n, std::size_t gs, int16_t* q, float* scales) {
    ref::silu_quantize_int16(gate, up, n, gs, q, scales);
  }
};

template <class Steps>
void swiglu_steps(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
                  float swiglu_alpha, std::span<int16_t> act_q, std::span<float> act_scales) {
  const std::size_t N = gate.size();
  TALVEK_CHECK_EQ(up.size(), N);
  TALVEK_CHECK_NONZERO(gs);
  if (swiglu_limit > 0.0f) {
    for (std::size_t i = 0; i < N; ++i) {
      const float g = gate[i] < swiglu_limit ? gate[i] : swiglu_limit;
      const float lim = up[i] < swiglu_limit ? up[i] : swiglu_limit;
      const float u = lim > -swiglu_limit ? lim : -swiglu_limit;
      const float e_ = exp_approx(-swiglu_alpha * g);
      gate[i] = ((1.0f / (e_ + 1.0f)) * g) * (u + 1.0f);
    }
    Steps::quantize(gate, gs, act_q, act_scales);
  } else if (N % 8 == 0 && gs % 8 == 0) {
    TALVEK_CHECK_EQ(act_q.size(), N);
    TALVEK_CHECK_EQ(act_scales.size(), N / gs);
    Steps::silu(gate.data(), up.data(), N, gs, act_q.data(), act_scales.data());
  } else {
    for (std::size_t i = 0; i < N; ++i) gate[i] = ((1.0f / (exp_approx(-gate[i]) + 1.0f)) * gate[i]) * up[i];
    Steps::quantize(gate, gs, act_q, act_scales);
  }
}

}  // namespace

void swiglu_quantize(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
                     float swiglu_alpha, std::span<int16_t> act_q, std::span<float> act_scales) {
  swiglu_steps<Dispatched>(gate, up, gs, swiglu_limit, swiglu_alpha, act_q, act_scales);
}

namespace ref {
void swiglu_quantize(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
                     float swiglu_alpha, std::span<int16_t> act_q, std::span<float> act_scales) {
  swiglu_steps<Reference>(gate, up, gs, swiglu_limit, swiglu_alpha, act_q, act_scales);
}
}  // namespace ref

}  // namespace talvek
