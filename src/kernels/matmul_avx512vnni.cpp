// AVX-512 integer kernels with the VNNI dot products. Built with the VNNI
// flag on top of AVX-512; entered only when the processor has VNNI.
#include "kernels/matmul_avx512.hpp"

namespace talvek::avx512 {

TALVEK_CLAIM_KERNEL_DECL(int4_claimed) {
  return int4_claimed_kernel<true>(packed, scales, a, sa, out, isum, partial, g0, g1, n_total, n_start, n_count, gs,
                                   taken, back);
}
TALVEK_CLAIM_KERNEL_DECL(int8_claimed) {
  return int8_claimed_kernel<true>(packed, scales, a, sa, out, isum, partial, g0, g1, n_total, n_start, n_count, gs,
                                   taken, back);
}
TALVEK_INNER_KERNEL_DECL(int4_transposed) { int4_kernel<true>(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs); }
TALVEK_INNER_KERNEL_DECL(int8_transposed) { int8_kernel<true>(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs); }

}  // namespace talvek::avx512
