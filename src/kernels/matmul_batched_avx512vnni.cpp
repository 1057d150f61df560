// The AVX-512 VNNI level's batched kernels: the VNNI dot products. Built with
// the VNNI flag on top of AVX-512.
#include "kernels/matmul_batched_avx512.hpp"

namespace talvek::avx512vnni {

void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t* buf) {
  tiles512::batched_kernel<true>(w, in, cols, out, ldo, buf);
}

void matmul_batched_panels(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                           int32_t* panel) {
  tiles512::panel_kernel<true>(w, in, cols, out, ldo, panel);
}

}  // namespace talvek::avx512vnni
