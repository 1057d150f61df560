// Conversion of an expert's three matrices into the fused CPU layout: input
// dimension outermost, so that a kernel walking down the input positions reads
// contiguous runs of output columns.
#include <cstring>
#include <type_traits>
#include <variant>

#include "core/errors.hpp"
#include "weights/cpu_layout.hpp"

namespace talvek {

namespace {

// dst[j * dst_stride + dst_col0 + c] = src[c * src_cols + j] for c < rows,
// j < src_cols: a blocked transpose of a rows x src_cols matrix.
template <class T>
void transpose_into(const T* src, uint64_t rows, uint64_t src_cols, T* dst, uint64_t dst_stride,
                    uint64_t dst_col0) {
  constexpr uint64_t kB = 32;
  for (uint64_t c0 = 0; c0 < rows; c0 += kB) {
    const uint64_t c1 = c0 + kB < rows ? c0 + kB : rows;
    for (uint64_t j0 = 0; j0 < src_cols; j0 += kB) {
      const uint64_t j1 = j0 + kB < src_cols ? j0 + kB : src_cols;
      for (uint64_t j = j0; j < j1; ++j) {
        T* d = dst + j * dst_stride + dst_col0;
        for (uint64_t c = c0; c < c1; ++c) d[c] = src[c * src_cols + j];
      }
    }
  }
}

void require_len(std::size_t have, uint64_t need) {
  if (need > 0 && have < need) TALVEK_CHECK_INDEX(need - 1, have);
}

// The two halves of the layout, each at its matrices' width: elements are
// transposed at the granularity of 8 positions per u32 word (INT4) or one
// byte (INT8); INT8 bytes sit in whole u32 words with a zero tail.
template <class Q>
void fuse_w13(const Q& gate, const Q& up, UnifiedExpertWeights& u, uint64_t gs) {
  constexpr bool int4 = std::is_same_v<Q, QuantizedInt4>;
  using Elem = std::conditional_t<int4, uint32_t, int8_t>;
  constexpr uint64_t per = int4 ? 8 : 1;
  const uint64_t K = gate.cols, N = gate.rows;
  require_len(gate.packed.size(), N * (K / per));
  require_len(up.packed.size(), N * (K / per));
  require_len(gate.scales.size(), N * (K / gs));
  require_len(up.scales.size(), N * (K / gs));
  if constexpr (int4) u.w13_packed.resize((K / 8) * 2 * N);
  else u.w13_packed = zeros<uint32_t>((K * 2 * N + 3) / 4);
  u.w13_scales.resize((K / gs) * 2 * N);
  auto* w13 = reinterpret_cast<Elem*>(u.w13_packed.data());
  transpose_into(reinterpret_cast<const Elem*>(gate.packed.data()), N, K / per, w13, 2 * N, 0);
  transpose_into(reinterpret_cast<const Elem*>(up.packed.data()), N, K / per, w13, 2 * N, N);
  transpose_into(gate.scales.data(), N, K / gs, u.w13_scales.data(), 2 * N, 0);
  transpose_into(up.scales.data(), N, K / gs, u.w13_scales.data(), 2 * N, N);
  u.num_bits = int4 ? 4 : 8;
}

template <class Q>
void fuse_w2(const Q& down, UnifiedExpertWeights& u, uint64_t gs) {
  constexpr bool int4 = std::is_same_v<Q, QuantizedInt4>;
  using Elem = std::conditional_t<int4, uint32_t, int8_t>;
  constexpr uint64_t per = int4 ? 8 : 1;
  const uint64_t Kd = down.cols, Nd = down.rows;
  require_len(down.packed.size(), Nd * (Kd / per));
  require_len(down.scales.size(), Nd * (Kd / gs));
  if constexpr (int4) u.w2_packed.resize((Kd / 8) * Nd);
  else u.w2_packed = zeros<uint32_t>((Kd * Nd + 3) / 4);
  u.w2_scales.resize((Kd / gs) * Nd);
  transpose_into(reinterpret_cast<const Elem*>(down.packed.data()), Nd, Kd / per,
                 reinterpret_cast<Elem*>(u.w2_packed.data()), Nd, 0);
  transpose_into(down.scales.data(), Nd, Kd / gs, u.w2_scales.data(), Nd, 0);
  u.w2_bits = int4 ? 4 : 8;
}

}  // namespace

UnifiedExpertWeights cpu_layout_mixed(const ExpertWeights& e) {
  if (e.gate.index() != e.up.index()) internal_error("gate and up differ in width");
  const uint64_t gs = std::visit([](const auto& q) { return q.group_size; }, e.gate);
  TALVEK_CHECK_NONZERO(gs);
  UnifiedExpertWeights u;
  if (is_int4(e.gate)) fuse_w13(std::get<QuantizedInt4>(e.gate), std::get<QuantizedInt4>(e.up), u, gs);
  else fuse_w13(std::get<QuantizedInt8>(e.gate), std::get<QuantizedInt8>(e.up), u, gs);
  if (is_int4(e.down)) fuse_w2(std::get<QuantizedInt4>(e.down), u, gs);
  else fuse_w2(std::get<QuantizedInt8>(e.down), u, gs);
  u.hidden_size = std::visit([](const auto& q) { return q.cols; }, e.gate);
  u.intermediate_size = std::visit([](const auto& q) { return q.rows; }, e.gate);
  u.group_size = gs;
  return u;
}

UnifiedExpertWeights cpu_layout_int4(const ExpertWeights& e) {
  if (!is_int4(e.gate) || !is_int4(e.up) || !is_int4(e.down)) internal_error("Expected INT4 weight, got INT8");
  return cpu_layout_mixed(e);
}

UnifiedExpertWeights cpu_layout_int8(const ExpertWeights& e) {
  if (!is_int8(e.gate)) internal_error("Expected INT8 gate weight");
  if (!is_int8(e.up)) internal_error("Expected INT8 up weight");
  if (!is_int8(e.down)) internal_error("Expected INT8 down weight");
  return cpu_layout_mixed(e);
}

}  // namespace talvek
