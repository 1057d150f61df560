// AVX-512 batched kernels without VNNI (madd + add). Built with AVX-512
// flags; entered after the feature check.
#include "kernels/matmul_batched_avx512.hpp"

namespace talvek::avx512 {

TALVEK_BATCHED_KERNEL_DECL(int4_batched_novnni) {
  int4_batched_kernel<false>(packed, scales, in, out, ldo, k, n_total, n_start, n_count, gs, buf);
}
TALVEK_BATCHED_KERNEL_DECL(int8_batched_novnni) {
  int8_batched_kernel<false>(packed, scales, in, out, ldo, k, n_total, n_start, n_count, gs, buf);
}

}  // namespace talvek::avx512
