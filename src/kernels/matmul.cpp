#include "kernels/matmul.hpp"

#include <algorithm>
#include <atomic>

#include "core/aligned_vec.hpp"
#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/pool.hpp"
#include "kernels/matmul_common.hpp"
#include "kernels/thread_buffer.hpp"

namespace talvek {

namespace ref {

void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out) {
  if (w.k < w.group_size) {
    std::fill(out, out + cols.count, 0.0f);
    return;
  }
  const std::size_t fused_end = cols.count / 8 * 8;
  const int16_t* a = x.values.data();
  for (std::size_t c = 0; c < fused_end; ++c) {
    const std::size_t col = cols.start + c;
    out[c] = mm::column_fused(w.scales.data(), x.scales.data(), w.n, col, w.groups(),
                              [&](std::size_t g) { return mm::group_isum(w, a, col, g); });
  }
  mm::tail(w, a, x.scales.data(), out, cols.start, fused_end, cols.count);
}

void matmul_group_sums(const QMatrix& w, QVector x, GroupRange groups, ColumnRange cols, int32_t* isum,
                       std::size_t ld) {
  mm::tail_sums(w, x.values.data(), isum, ld, groups, cols.start, 0, cols.count);
}

void fold_group_sums(const QMatrix& w, const float* sa, GroupSums sums, GroupRange groups, ColumnRange cols,
                     float* out) {
  const std::size_t fused_end = cols.count / 8 * 8;
  for (std::size_t c = 0; c < cols.count; ++c)
    out[c] = mm::fold_column(sums.isum, sums.ld, w.scales.data(), sa, out[c], groups.first, groups.last, w.n,
                             cols.start + c, c, c < fused_end);
}

}  // namespace ref

namespace {
const KernelTable<MatmulKernels> kMatmul(
      "matmul", {
                    {Isa::Avx2, {&avx2::matmul_columns, &avx2::matmul_region, &avx2::fold_group_sums,
                                 mm::kInt4RowsPerPassAvx2}},
                    {Isa::Avx2Vnni, {&avx2vnni::matmul_columns, &avx2vnni::matmul_region, &avx2::fold_group_sums,
                                     mm::kInt4RowsPerPassAvx2}},
                    {Isa::Avx512, {&avx512::matmul_columns, &avx512::matmul_region, &avx2::fold_group_sums,
                                   mm::kInt4RowsPerPass}},
                    {Isa::Avx512Vnni, {&avx512vnni::matmul_columns, &avx512vnni::matmul_region,
                                       &avx2::fold_group_sums, mm::kInt4RowsPerPass}},
                });
}  // namespace

const KernelTable<MatmulKernels>& matmul_kernels() { return kMatmul; }

void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out) {
  matmul_kernels().get().columns(w, x, cols, out);
}

std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task) {
  return matmul_kernels().get().region(w, x, cols, task);
}

void fold_group_sums(const QMatrix& w, const float* sa, GroupSums sums, GroupRange groups, ColumnRange cols,
                     float* out) {
  matmul_kernels().get().fold(w, sa, sums, groups, cols, out);
}

namespace {

// Group-sum buffers of the split, and its regions' states: per region the
// counter of passes taken, which its two tasks share (through atomic_ref),
// and the number of passes the front did.
using SumsBuffer = ThreadBuffer<0>;
using RegionBuffer = ThreadBuffer<4, std::size_t>;

}  // namespace

void matmul_split(const QMatrix& w, QVector x, float* out, std::size_t k_parts, std::size_t col_width) {
  static_assert(kClaimMaxColumns == mm::kColChunk);
  const MatmulKernels& kernels = matmul_kernels().get();
  const std::size_t groups = w.groups(), n = w.n;
  k_parts = std::clamp<std::size_t>(k_parts, 1, std::max<std::size_t>(groups, 1));
  col_width = (std::max<std::size_t>(col_width, 1) + 7) / 8 * 8;
  if (k_parts > 1) col_width = std::min(col_width, kClaimMaxColumns);
  const std::size_t c_parts = (n + col_width - 1) / col_width;
  const std::size_t regions = (k_parts + 1) / 2;
  const std::size_t ppg = mm::passes_per_group(w.bits, w.group_size, kernels.int4_rows_per_pass);
  // First group of region r.
  const auto region = [&](std::size_t r) { return groups * r / regions; };
  const auto column_range = [&](std::size_t cp) {
    const std::size_t cs = cp * col_width, cn = std::min(col_width, n - cs);
    if (k_parts == 1) {
      kernels.columns(w, x, {cs, cn}, out + cs);
      return;
    }
    const std::size_t blocks = cn / 8 * 8;  // a remainder only in the last range
    if (blocks > 0) {
      // Rows of group sums by group, then one row of partial sums per region.
      SumsBuffer buf((groups + regions) * blocks);
      int32_t* isum = buf.data();
      RegionBuffer state(2 * regions);
      std::size_t* taken = state.data();
      std::size_t* front_done = state.data() + regions;
      std::fill(taken, taken + 2 * regions, std::size_t{0});
      // The fold below reads the scales of the groups past the first
      // region's middle (where its two tasks usually meet); request them now
      // so they arrive while the tasks run.
      for (std::size_t g = region(1) / 2; g < groups; ++g) {
        const char* row = reinterpret_cast<const char*>(w.scales.data() + g * n + cs);
        for (std::size_t off = 0; off < blocks * sizeof(uint16_t); off += 64) __builtin_prefetch(row + off, 0, 2);
      }
      // Task order: the calling thread usually runs the first index, so it
      // takes the back of the last region and folds from its own cache.
      pool::parallel_for(0, 2 * regions, [&](std::size_t i) {
        const std::size_t r = regions - 1 - i / 2;
        const bool back = i % 2 == 0;
        const RegionTask task{{region(r), region(r + 1)},
                              r == 0 ? out + cs : nullptr,
                              isum + region(r) * blocks,
                              isum + (groups + r) * blocks,
                              &taken[r],
                              back};
        const std::size_t done = kernels.region(w, x, {cs, blocks}, task);
        if (!back) front_done[r] = done;
      });
      // Where a region's two tasks met inside a group, the front's raw
      // partial sums complete the back's (integer sums: any order is exact).
      std::size_t fold_from = 0;
      for (std::size_t r = 0; r < regions; ++r) {
        const std::size_t g_stop = region(r) + front_done[r] / ppg;
        if (r == 0) fold_from = g_stop;
        if (front_done[r] % ppg == 0) continue;
        int32_t* row = isum + g_stop * blocks;
        const int32_t* part = isum + (groups + r) * blocks;
        for (std::size_t c = 0; c < blocks; ++c)
          row[c] = static_cast<int32_t>(static_cast<uint32_t>(row[c]) + static_cast<uint32_t>(part[c]));
      }
      kernels.fold(w, x.scales.data(), {isum + fold_from * blocks, blocks}, {fold_from, groups}, {cs, blocks},
                   out + cs);
    }
    if (blocks < cn) kernels.columns(w, x, {cs + blocks, cn - blocks}, out + cs + blocks);
  };
  if (c_parts == 1)
    column_range(0);
  else
    pool::parallel_for(0, c_parts, column_range);
}

namespace {

// Every precondition of the entry points, before any output is written.
void check(const QMatrix& w, QVector x, std::span<float> out, bool parallel) {
  const std::size_t k = w.k, n = w.n, gs = w.group_size;
  TALVEK_CHECK_EQ(x.values.size(), k);
  TALVEK_CHECK_NONZERO(gs);
  TALVEK_CHECK_EQ(x.scales.size(), k / gs);
  TALVEK_CHECK_EQ(out.size(), n);
  check_matrix(w, parallel ? "assertion failed: group_size % 2 == 0" : "Transposed INT8 kernel requires even group_size");
}

}  // namespace

void check_matrix(const QMatrix& w, const char* odd_int8_group) {
  const std::size_t k = w.k, n = w.n, gs = w.group_size;
  if (w.int4()) {
    TALVEK_CHECK_EQ(w.packed.size(), (k / 8) * n);
  } else {
    const std::size_t expected = (n * k + 3) / 4;
    TALVEK_CHECK_EQ_MSG(w.packed.size(), expected, "data_u32 len mismatch: expected {}, got {}", expected,
                        w.packed.size());
  }
  TALVEK_CHECK_EQ(w.scales.size(), (k / gs) * n);
  TALVEK_CHECK(k % gs == 0, "assertion failed: k % group_size == 0");
  if (w.int4())
    TALVEK_CHECK(gs % 8 == 0, "assertion failed: group_size % 8 == 0");
  else
    TALVEK_CHECK(gs % 2 == 0, "{}", odd_int8_group);
  TALVEK_CHECK(vector_kernels_active(), "AVX2 + FMA required");
}

void matmul(const QMatrix& w, QVector x, std::span<float> out) {
  check(w, x, out, false);
  matmul_columns(w, x, {0, w.n}, out.data());
}

// Regions of groups when there are several groups and threads: each thread
// then reads whole rows, one contiguous stretch per task, which streams from
// memory far better than every thread reading short pieces of all rows. With
// more threads than groups, the columns are cut into as many ranges as
// needed to give every thread a task. The weight lengths are checked too: a
// short array would otherwise be read past its end by the tasks.
void matmul_parallel(const QMatrix& w, QVector x, std::span<float> out) {
  check(w, x, out, true);
  const std::size_t n = w.n;
  if (n < kParallelMinColumns) return matmul_columns(w, x, {0, n}, out.data());
  const std::size_t threads = pool::num_threads(), k_parts = std::min(threads, w.groups());
  std::size_t col_width = kParallelChunk;
  if (k_parts > 1) {
    const std::size_t c_parts = (threads + k_parts - 1) / k_parts;
    col_width = (n + c_parts - 1) / c_parts;
  }
  matmul_split(w, x, out.data(), k_parts, col_width);
}

}  // namespace talvek
