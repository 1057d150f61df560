// The AVX-512 level's batched kernels, without VNNI (madd + add). Built with
// AVX-512 flags.
#include "kernels/matmul_batched_avx512.hpp"

namespace talvek::avx512 {

void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t* buf) {
  tiles512::batched_kernel<false>(w, in, cols, out, ldo, buf);
}

void matmul_batched_panels(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                           int32_t* panel) {
  tiles512::panel_kernel<false>(w, in, cols, out, ldo, panel);
}

}  // namespace talvek::avx512
