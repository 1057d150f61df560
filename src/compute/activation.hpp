// The activations of the expert forward in the form each matrix's kernels
// take (ActForm): the layer input quantized for w13, and the SwiGLU step that
// turns w13's output into w2's input. One step for every form, so that the
// one-token and the batched forwards give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/aligned_vec.hpp"
#include "kernels/packed_matrix.hpp"

namespace talvek {

// What a matrix takes: its activation form and the group of its scales (the
// CPU forms' group size; 32 for Blocks32; unused for Float).
struct ActRule {
  ActForm form = ActForm::Groups;
  std::size_t group = 0;
  bool operator==(const ActRule&) const = default;
};
ActRule act_rule(const PackedMatrix& w);

// The activations of up to `rows` tokens over k inputs under one rule,
// row-major; grown, never shrunk.
struct ActBuffer {
  ActRule rule;
  std::size_t k = 0, rows = 0;
  AVec<int16_t> values;
  AVec<float> scales;
  AVec<int32_t> sums;
  AVec<float> f32;

  // Room for `rows` rows of k inputs under `rule` (contents undefined).
  void fit(const ActRule& rule, std::size_t k, std::size_t rows);
  std::size_t groups() const { return rule.group == 0 ? 0 : k / rule.group; }
  // Rows [first, first + count) as the kernels take them.
  QAct view(std::size_t first, std::size_t count) const;
  // Row `to` of this buffer = row `from` of `src` (same rule and k).
  void copy_row(std::size_t to, const ActBuffer& src, std::size_t from);
};

// Row `row` of `out` = the BF16 values x (k of them) under out's rule:
// Groups, quantize_activation_int16 with the rule's group; Blocks32, blocks of
// 32 with their sums; Float, the values widened.
void quantize_input(std::span<const uint16_t> x, ActBuffer& out, std::size_t row);

// h = SwiGLU(gate, up) of one token (N values each; h is written over gate),
// put into row `row` of `out` under out's rule:
//   - with swiglu_limit > 0 (clamped, with alpha), every rule: g = min(gate,
//     limit), u = clamp(up, -limit, limit), h = (1 / (exp~(-alpha g) + 1)) g
//     (u + 1), exp~ the kernels' exponential approximation; then quantized;
//   - otherwise, Groups: SiLU(gate) x up with that approximation (the fused
//     quantizing pass when N and the group are multiples of 8); Blocks32 and
//     Float: h = (gate / (1 + exp(-gate))) x up with the C library's exp.
void swiglu_step(std::span<float> gate, std::span<const float> up, float swiglu_limit, float swiglu_alpha,
                 ActBuffer& out, std::size_t row);

// The Groups rule's step on its own (the CPU layout's oracle in the tests
// uses its reference form).
void swiglu_quantize(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
                     float swiglu_alpha, std::span<int16_t> act_q, std::span<float> act_scales);

namespace ref {
// The same step on the kernels' scalar references (the tests' oracle).
void swiglu_quantize(std::span<float> gate, std::span<const float> up, std::size_t gs, float swiglu_limit,
                     float swiglu_alpha, std::span<int16_t> act_q, std::span<float> act_scales);
}  // namespace ref

}  // namespace talvek
