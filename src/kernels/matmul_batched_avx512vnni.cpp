// AVX-512 batched kernels with the VNNI dot products. Built with the VNNI
// flag on top of AVX-512; entered only when the processor has VNNI.
#include "kernels/matmul_batched_avx512.hpp"

namespace talvek::avx512 {

TALVEK_BATCHED_KERNEL_DECL(int4_batched) {
  int4_batched_kernel<true>(packed, scales, in, out, ldo, k, n_total, n_start, n_count, gs, buf);
}
TALVEK_BATCHED_KERNEL_DECL(int8_batched) {
  int8_batched_kernel<true>(packed, scales, in, out, ldo, k, n_total, n_start, n_count, gs, buf);
}

}  // namespace talvek::avx512
