// Conversion of an expert's three matrices into the fused CPU layout: input
// dimension outermost, so that a kernel walking down the input positions reads
// contiguous runs of output columns.
#include <cstring>

#include "core/errors.hpp"
#include "core/records.hpp"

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

template <class Q>
const Q& as(const QuantWeight& w) {
  return std::get<Q>(w);
}

// Shared by both widths: the matrices' element arrays are transposed at the
// granularity `per` (8 positions per u32 word for INT4, 1 byte for INT8).
template <class Q, class Elem>
void fuse(const Q& gate, const Q& up, const Q& down, uint64_t per, Elem* w13, Elem* w2, uint16_t* w13s,
          uint16_t* w2s, uint64_t gs) {
  const uint64_t K = gate.cols, N = gate.rows, Kd = down.cols, Nd = down.rows;
  require_len(gate.packed.size(), N * (K / per));
  require_len(up.packed.size(), N * (K / per));
  require_len(down.packed.size(), Nd * (Kd / per));
  require_len(gate.scales.size(), N * (K / gs));
  require_len(up.scales.size(), N * (K / gs));
  require_len(down.scales.size(), Nd * (Kd / gs));
  const auto* gp = reinterpret_cast<const Elem*>(gate.packed.data());
  const auto* upp = reinterpret_cast<const Elem*>(up.packed.data());
  const auto* dp = reinterpret_cast<const Elem*>(down.packed.data());
  transpose_into(gp, N, K / per, w13, 2 * N, 0);
  transpose_into(upp, N, K / per, w13, 2 * N, N);
  transpose_into(dp, Nd, Kd / per, w2, Nd, 0);
  transpose_into(gate.scales.data(), N, K / gs, w13s, 2 * N, 0);
  transpose_into(up.scales.data(), N, K / gs, w13s, 2 * N, N);
  transpose_into(down.scales.data(), Nd, Kd / gs, w2s, Nd, 0);
}

}  // namespace

UnifiedExpertWeights UnifiedExpertWeights::from_expert_weights(const ExpertWeights& e) {
  if (!is_int4(e.gate) || !is_int4(e.up) || !is_int4(e.down)) internal_error("Expected INT4 weight, got INT8");
  const auto& gate = as<QuantizedInt4>(e.gate);
  const auto& up = as<QuantizedInt4>(e.up);
  const auto& down = as<QuantizedInt4>(e.down);
  const uint64_t gs = gate.group_size;
  TALVEK_CHECK_NONZERO(gs);
  const uint64_t K = gate.cols, N = gate.rows, Kd = down.cols, Nd = down.rows;
  UnifiedExpertWeights u;
  u.w13_packed.resize((K / 8) * 2 * N);
  u.w13_scales.resize((K / gs) * 2 * N);
  u.w2_packed.resize((Kd / 8) * Nd);
  u.w2_scales.resize((Kd / gs) * Nd);
  fuse<QuantizedInt4, uint32_t>(gate, up, down, 8, u.w13_packed.data(), u.w2_packed.data(), u.w13_scales.data(),
                                u.w2_scales.data(), gs);
  u.hidden_size = K;
  u.intermediate_size = N;
  u.group_size = gs;
  u.num_bits = u.w2_bits = 4;
  return u;
}

UnifiedExpertWeights UnifiedExpertWeights::from_expert_weights_int8(const ExpertWeights& e) {
  if (!is_int8(e.gate)) internal_error("Expected INT8 gate weight");
  if (!is_int8(e.up)) internal_error("Expected INT8 up weight");
  if (!is_int8(e.down)) internal_error("Expected INT8 down weight");
  const auto& gate = as<QuantizedInt8>(e.gate);
  const auto& up = as<QuantizedInt8>(e.up);
  const auto& down = as<QuantizedInt8>(e.down);
  const uint64_t gs = gate.group_size;
  TALVEK_CHECK_NONZERO(gs);
  const uint64_t K = gate.cols, N = gate.rows, Kd = down.cols, Nd = down.rows;
  UnifiedExpertWeights u;
  const uint64_t w13_bytes = K * 2 * N, w2_bytes = Kd * Nd;
  // Whole words; the bytes past the data in the last word are zero.
  u.w13_packed = zeros<uint32_t>((w13_bytes + 3) / 4);
  u.w2_packed = zeros<uint32_t>((w2_bytes + 3) / 4);
  u.w13_scales.resize((K / gs) * 2 * N);
  u.w2_scales.resize((Kd / gs) * Nd);
  fuse<QuantizedInt8, int8_t>(gate, up, down, 1, reinterpret_cast<int8_t*>(u.w13_packed.data()),
                              reinterpret_cast<int8_t*>(u.w2_packed.data()), u.w13_scales.data(),
                              u.w2_scales.data(), gs);
  u.hidden_size = K;
  u.intermediate_size = N;
  u.group_size = gs;
  u.num_bits = u.w2_bits = 8;
  return u;
}

}  // namespace talvek
