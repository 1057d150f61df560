#include "compute/activation.hpp"

#include "core/errors.hpp"
#include "kernels/act_quant.hpp"

namespace talvek {

void swiglu_quantize(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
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
    quantize_activation_int16_f32(gate, gs, act_q, act_scales);
  } else if (N % 8 == 0 && gs % 8 == 0) {
    TALVEK_CHECK_EQ(act_q.size(), N);
    TALVEK_CHECK_EQ(act_scales.size(), N / gs);
    silu_quantize_int16_avx2(gate.data(), up.data(), N, gs, act_q.data(), act_scales.data());
  } else {
    for (std::size_t i = 0; i < N; ++i) gate[i] = ((1.0f / (exp_approx(-gate[i]) + 1.0f)) * gate[i]) * up[i];
    quantize_activation_int16_f32(gate, gs, act_q, act_scales);
  }
}

}  // namespace talvek
