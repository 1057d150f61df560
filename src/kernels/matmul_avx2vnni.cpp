// The AVX2 VNNI level's integer kernels: the AVX2 kernels with the 256-bit
// VNNI dot products (AVX-VNNI, on processors that may lack AVX-512). Built
// with the AVX-VNNI flag on top of AVX2.
#include "kernels/matmul_avx2.hpp"

namespace talvek::avx2vnni {

void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out) {
  tiles::columns_body<tiles256::Level<true>>(w, x, cols, out);
}
std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task) {
  return tiles::region_body<tiles256::Level<true>>(w, x, cols, task);
}

}  // namespace talvek::avx2vnni
