// The AVX-512 level's integer kernels, for processors without VNNI (madd +
// add). Built with AVX-512 F/BW/VL flags only, so nothing here can use a VNNI
// instruction.
#include "kernels/matmul_avx512.hpp"

namespace talvek::avx512 {

void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out) {
  tiles::columns_body<tiles512::Level<false>>(w, x, cols, out);
}
std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task) {
  return tiles::region_body<tiles512::Level<false>>(w, x, cols, task);
}

}  // namespace talvek::avx512
