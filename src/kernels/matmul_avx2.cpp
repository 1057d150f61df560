// The AVX2 level's integer kernels (AVX2 + FMA, madd + add). Built with AVX2
// flags.
#include "kernels/matmul_avx2.hpp"

namespace talvek::avx2 {

void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out) {
  tiles::columns_body<tiles256::Level<false>>(w, x, cols, out);
}
std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task) {
  return tiles::region_body<tiles256::Level<false>>(w, x, cols, task);
}

void fold_group_sums(const QMatrix& w, const float* sa, GroupSums sums, GroupRange groups, ColumnRange cols,
                     float* out) {
  // The fused 8-wide step covers whole blocks of 8 columns only; for example, 20 columns gives
  // blocks_end 16, leaving columns 16 to 19 for the per-column fold below.
  const std::size_t blocks_end = cols.count / 8 * 8;
  // Offset of zero, because the stored group sums already have the INT4 offset applied.
  const __m256i zero = _mm256_setzero_si256();
  for (std::size_t g = groups.first; g < groups.last; ++g) {
    const __m256 vsa = _mm256_set1_ps(sa[g]);
    // Row of group g in the sums, ld words per group, counted from groups.first.
    const int32_t* row = sums.isum + (g - groups.first) * sums.ld;
    const uint16_t* srow = w.scales.data() + g * w.n + cols.start;
    for (std::size_t c = 0; c < blocks_end; c += 8) tiles::finish8(out + c, row + c, srow + c, vsa, zero);
  }
  // Each remaining column folds all of `groups` in order, one column at a time, after the block
  // loop.
  for (std::size_t c = blocks_end; c < cols.count; ++c)
    out[c] = mm::fold_column(sums.isum, sums.ld, w.scales.data(), sa, out[c], groups.first, groups.last, w.n,
                             cols.start + c, c, false);
}

}  // namespace talvek::avx2
