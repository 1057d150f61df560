// AVX2 + FMA integer kernels. Built with AVX2 flags; entered only after the
// run-time feature check.
#include "kernels/matmul.hpp"
#include "kernels/matmul_tiles_avx2.hpp"

namespace talvek::avx2 {

TALVEK_INNER_KERNEL_DECL(int4_transposed) {
  if (k < gs) return tiles::zero_fill(out, n_count);
  const std::size_t groups = k / gs;
  uint32_t stack_sums[mm::kMaxStackGroups];
  const uint32_t* asums = nullptr;
  if (groups <= mm::kMaxStackGroups) {
    mm::group_activation_sums(a, groups, gs, stack_sums);
    asums = stack_sums;
  }
  const std::size_t blocks_end = n_count / 8 * 8;
  std::size_t c = 0;
  for (; c + 32 <= blocks_end; c += 32)
    tiles::int4_tile<4>(packed, scales, a, sa, out + c, n_total, n_start + c, groups, gs, asums);
  for (; c < blocks_end; c += 8)
    tiles::int4_tile<1>(packed, scales, a, sa, out + c, n_total, n_start + c, groups, gs, asums);
  mm::int4_tail(packed, scales, a, sa, out, k, n_total, n_start, blocks_end, n_count, gs);
}

TALVEK_INNER_KERNEL_DECL(int8_transposed) {
  if (k < gs) return tiles::zero_fill(out, n_count);
  const auto* bytes = reinterpret_cast<const int8_t*>(packed);
  const std::size_t groups = k / gs;
  const std::size_t blocks_end = n_count / 8 * 8;
  std::size_t c = 0;
  for (; c + 32 <= blocks_end; c += 32)
    tiles::int8_tile<2, false>(bytes, scales, a, sa, out + c, n_total, n_start + c, groups, gs);
  if (c + 16 <= blocks_end) {
    if (c + 24 <= blocks_end) {
      tiles::int8_tile<1, true>(bytes, scales, a, sa, out + c, n_total, n_start + c, groups, gs);
      c += 24;
    } else {
      tiles::int8_tile<1, false>(bytes, scales, a, sa, out + c, n_total, n_start + c, groups, gs);
      c += 16;
    }
  }
  if (c < blocks_end) {
    tiles::int8_tile<0, true>(bytes, scales, a, sa, out + c, n_total, n_start + c, groups, gs);
    c += 8;
  }
  mm::int8_tail(bytes, scales, a, sa, out, k, n_total, n_start, blocks_end, n_count, gs);
}

}  // namespace talvek::avx2
