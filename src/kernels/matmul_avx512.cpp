// AVX-512 integer kernels for processors without VNNI (madd + add). Built
// with AVX-512 F/BW/VL flags only, so nothing here can use a VNNI
// instruction; entered only after the run-time feature check.
#include "kernels/matmul_avx512.hpp"

namespace talvek::avx512 {

TALVEK_CLAIM_KERNEL_DECL(int4_claimed_novnni) {
  return int4_claimed_kernel<false>(packed, scales, a, sa, out, isum, partial, g0, g1, n_total, n_start, n_count, gs,
                                    taken, back);
}
TALVEK_CLAIM_KERNEL_DECL(int8_claimed_novnni) {
  return int8_claimed_kernel<false>(packed, scales, a, sa, out, isum, partial, g0, g1, n_total, n_start, n_count, gs,
                                    taken, back);
}

TALVEK_INNER_KERNEL_DECL(int4_transposed_novnni) {
  int4_kernel<false>(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
}
TALVEK_INNER_KERNEL_DECL(int8_transposed_novnni) {
  int8_kernel<false>(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
}

}  // namespace talvek::avx512
