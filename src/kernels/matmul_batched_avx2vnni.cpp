// The AVX2 VNNI level's batched panel kernel: the AVX2 one with the 256-bit
// VNNI dot products. Built with the AVX-VNNI flag on top of AVX2.
#include "kernels/matmul_batched_panel.hpp"

namespace talvek::avx2vnni {

void matmul_batched_panels(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                           int32_t* panel) {
  panel::panels<panel::Ymm, true, 4, 2>(w, in, cols, out, ldo, panel);
}

}  // namespace talvek::avx2vnni
