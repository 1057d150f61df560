/*
 * Turns activations into the form a packed weight matrix reads: int16 values with a float scale
 * per group, the same per block of 32 with an integer sum per block, or plain floats. act_rule
 * picks the form from the matrix, and ActBuffer::fit must size the buffer before view, copy_row,
 * quantize_input or swiglu_step index its rows, which they do by the width and group count fit
 * set. swiglu_step computes the SwiGLU into gate and then quantizes it into one row. For grouped
 * int16 it goes through swiglu_steps, which the dispatched kernels and the ref scalar references
 * share, so both take the same branches.
 */
#include "compute/activation.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "kernels/act_quant.hpp"
#include "kernels/gguf_matvec.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek {

namespace {

// The clamped SwiGLU of every form, h written over gate: g = min(gate,
// limit), u = clamp(up, -limit, limit), h = (1 / (exp~(-alpha g) + 1)) g (u + 1).
void clamped_swiglu(std::span<float> gate, std::span<const float> up, float limit, float alpha) {
  for (std::size_t i = 0; i < gate.size(); ++i) {
    // Gate is clamped from above only and up from both sides: with limit 7, gate 9 gives g = 7,
    // and up -9 gives u = -7, so the factor u + 1 is -6.
    const float g = gate[i] < limit ? gate[i] : limit;
    const float lim = up[i] < limit ? up[i] : limit;
    const float u = lim > -limit ? lim : -limit;
    const float e_ = exp_approx(-alpha * g);
    gate[i] = ((1.0f / (e_ + 1.0f)) * g) * (u + 1.0f);
  }
}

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
    // One scale per whole group, by integer division: 768 values in groups of 128 need 6 scales.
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
  // Three paths. A positive limit takes the clamped form, then quantizes. Otherwise the fused
  // kernel runs only when N and gs are both multiples of 8 (N = 768, gs = 128 qualifies). Anything
  // else, such as N = 20, is activated here in scalar code and then quantized.
  if (swiglu_limit > 0.0f) {
    clamped_swiglu(gate, up, swiglu_limit, swiglu_alpha);
    Steps::quantize(gate, gs, act_q, act_scales);
  } else if (N % 8 == 0 && gs % 8 == 0) {
    // The fused step takes raw pointers, so its output sizes are checked here rather than by a
    // span-taking quantizer.
    TALVEK_CHECK_EQ(act_q.size(), N);
    TALVEK_CHECK_EQ(act_scales.size(), N / gs);
    Steps::silu(gate.data(), up.data(), N, gs, act_q.data(), act_scales.data());
  } else {
    // The unclamped form multiplies by up itself, not by up + 1 as the clamped form does.
    for (std::size_t i = 0; i < N; ++i) gate[i] = ((1.0f / (exp_approx(-gate[i]) + 1.0f)) * gate[i]) * up[i];
    Steps::quantize(gate, gs, act_q, act_scales);
  }
}

}  // namespace

void swiglu_quantize(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
                     float swiglu_alpha, std::span<int16_t> act_q, std::span<float> act_scales) {
  swiglu_steps<Dispatched>(gate, up, gs, swiglu_limit, swiglu_alpha, act_q, act_scales);
}

ActRule act_rule(const PackedMatrix& w) {
  ActForm form = w.form->act;
  // Blocks of 32 need whole blocks: other widths take the generic product.
  if (form == ActForm::Blocks32 && w.k % 32 != 0) form = ActForm::Float;
  return {form, form == ActForm::Groups ? w.group_size : form == ActForm::Blocks32 ? 32 : 0};
}

void ActBuffer::fit(const ActRule& r, std::size_t width, std::size_t n) {
  rule = r;
  k = width;
  rows = n;
  const std::size_t g = groups();
  // Vectors only grow, so refitting to fewer rows keeps the capacity. The vectors of forms not in
  // use keep whatever they held.
  const auto grow = [](auto& v, std::size_t len) {
    if (v.size() < len) v.resize(len);
  };
  if (r.form == ActForm::Float) {
    grow(f32, n * width);
  } else {
    grow(values, n * width);
    grow(scales, n * g);
    if (r.form == ActForm::Blocks32) grow(sums, n * g);
  }
}

QAct ActBuffer::view(std::size_t first, std::size_t count) const {
  // Rows sit at first * k values and first * g scales: with k = 2048 and 16 groups, row 3 starts
  // at value 6144 and scale 48.
  TALVEK_CHECK(first + count <= rows, "rows [{}, {}) of an activation buffer of {}", first, first + count, rows);
  const std::size_t g = groups();
  QAct q;
  q.tokens = count;
  if (rule.form == ActForm::Float) {
    q.f32 = std::span<const float>(f32.data() + first * k, count * k);
  } else {
    q.values = std::span<const int16_t>(values.data() + first * k, count * k);
    q.scales = std::span<const float>(scales.data() + first * g, count * g);
    if (rule.form == ActForm::Blocks32) q.sums = std::span<const int32_t>(sums.data() + first * g, count * g);
  }
  return q;
}

void ActBuffer::copy_row(std::size_t to, const ActBuffer& src, std::size_t from) {
  // Both buffers need the same rule and width, so that the offsets row * k and row * g mean the
  // same in each.
  TALVEK_CHECK(src.rule == rule && src.k == k, "activation rows of different forms");
  TALVEK_CHECK(to < rows && from < src.rows, "activation row {} of {} from row {} of {}", to, rows, from, src.rows);
  const std::size_t g = groups();
  if (rule.form == ActForm::Float) {
    std::memcpy(f32.data() + to * k, src.f32.data() + from * k, k * sizeof(float));
    return;
  }
  std::memcpy(values.data() + to * k, src.values.data() + from * k, k * sizeof(int16_t));
  std::memcpy(scales.data() + to * g, src.scales.data() + from * g, g * sizeof(float));
  if (rule.form == ActForm::Blocks32) std::memcpy(sums.data() + to * g, src.sums.data() + from * g, g * sizeof(int32_t));
}

namespace {

// The row's spans of a buffer.
struct RowSpans {
  std::span<int16_t> q;
  std::span<float> s;
  std::span<int32_t> sums;
  std::span<float> f;
};
RowSpans row_spans(ActBuffer& b, std::size_t row) {
  TALVEK_CHECK(row < b.rows, "activation row {} of {}", row, b.rows);
  const std::size_t k = b.k, g = b.groups();
  RowSpans r;
  if (b.rule.form == ActForm::Float) {
    r.f = std::span<float>(b.f32.data() + row * k, k);
  } else {
    r.q = std::span<int16_t>(b.values.data() + row * k, k);
    r.s = std::span<float>(b.scales.data() + row * g, g);
    if (b.rule.form == ActForm::Blocks32) r.sums = std::span<int32_t>(b.sums.data() + row * g, g);
  }
  return r;
}

}  // namespace

void quantize_input(std::span<const uint16_t> x, ActBuffer& out, std::size_t row) {
  TALVEK_CHECK_EQ(x.size(), out.k);
  const RowSpans r = row_spans(out, row);
  switch (out.rule.form) {
    case ActForm::Groups:
      TALVEK_CHECK_NONZERO(out.rule.group);
      quantize_activation_int16(x, out.rule.group, r.q, r.s);
      return;
    case ActForm::Blocks32:
      gguf_quantize_blocks(x, r.q, r.s, r.sums);
      return;
    case ActForm::Float:
      // A bf16 is the high half of a float, so shifting it left 16 bits gives the exact value.
      for (std::size_t i = 0; i < x.size(); ++i) r.f[i] = std::bit_cast<float>(static_cast<uint32_t>(x[i]) << 16);
      return;
  }
}

void swiglu_step(std::span<float> gate, std::span<const float> up, float swiglu_limit, float swiglu_alpha,
                 ActBuffer& out, std::size_t row) {
  const std::size_t N = gate.size();
  TALVEK_CHECK_EQ(up.size(), N);
  TALVEK_CHECK_EQ(out.k, N);
  const RowSpans r = row_spans(out, row);
  // Only Groups uses the fused path. Blocks32 and Float first compute the activation into gate;
  // when unclamped, they do so with std::exp instead of exp_approx.
  if (out.rule.form == ActForm::Groups)
    return swiglu_quantize(gate, up, out.rule.group, swiglu_limit, swiglu_alpha, r.q, r.s);
  if (swiglu_limit > 0.0f) {
    clamped_swiglu(gate, up, swiglu_limit, swiglu_alpha);
  } else {
    for (std::size_t i = 0; i < N; ++i) {
      const float g = gate[i];
      gate[i] = (g / (1.0f + std::exp(-g))) * up[i];
    }
  }
  // Every path leaves the activated values in gate, overwriting its input.
  if (out.rule.form == ActForm::Blocks32)
    gguf_quantize_blocks(std::span<const float>(gate), r.q, r.s, r.sums);
  else
    std::memcpy(r.f.data(), gate.data(), N * sizeof(float));
}

namespace ref {
// Uses the same branches as the dispatched version but runs the scalar steps, so that the two
// outputs can be compared.
void swiglu_quantize(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
                     float swiglu_alpha, std::span<int16_t> act_q, std::span<float> act_scales) {
  swiglu_steps<Reference>(gate, up, gs, swiglu_limit, swiglu_alpha, act_q, act_scales);
}
}  // namespace ref

}  // namespace talvek
