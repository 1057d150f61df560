// The AVX-512 VNNI level's integer kernels: the VNNI dot products. Built with
// the VNNI flag on top of AVX-512.
#include "kernels/matmul_avx512.hpp"

namespace talvek::avx512vnni {

void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out) {
  tiles::columns_body<tiles512::Level<true>>(w, x, cols, out);
}
std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task) {
  return tiles::region_body<tiles512::Level<true>>(w, x, cols, task);
}

}  // namespace talvek::avx512vnni
