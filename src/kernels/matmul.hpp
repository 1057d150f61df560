// Integer matrix-vector kernels over the CPU (transposed) layout.
//
// out[c] = sum over groups g of (s_w[g][c] * s_a[g]) * isum[g][c], where isum
// is the exact 32-bit integer sum of weight x activation over the group, the
// scale product is one f32 multiplication and groups are accumulated in order:
// fused multiply-add for columns in whole blocks of 8, a separate multiply and
// add for the remaining columns. Every SIMD path gives the same bits as the
// scalar reference (ref::matmul_columns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/dispatch.hpp"
#include "kernels/views.hpp"

namespace talvek {

// Entry points: check every precondition (internal error) before writing any
// output, then run the kernel on all n columns (serial) or split the work
// over the pool when n >= kParallelMinColumns (parallel; see matmul_split).
void matmul(const QMatrix& w, QVector x, std::span<float> out);
void matmul_parallel(const QMatrix& w, QVector x, std::span<float> out);

// The entry points' checks of the matrix itself, after those of the
// activation and output lengths: the packed and scale lengths, the group
// size rules (an odd INT8 group size fails with `odd_int8_group`) and the
// vector level (internal errors).
void check_matrix(const QMatrix& w, const char* odd_int8_group);

// Columns `cols` of w into out[0 .. cols.count - 1]; zero when k < group
// size. Dispatches and checks nothing.
void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out);

// One task of a two-sided region of the split: the passes of `groups` over
// `cols`, taken from the front or, with `back`, from the last one down, each
// only once *taken grants it (the counter is shared by the region's two tasks,
// which count through std::atomic_ref, and starts at 0). Group sums (the INT4 offset applied) go to
// isum[(g - groups.first) * cols.count + c]; a front task with `out` zeroes
// out[0 .. cols.count - 1] and folds the groups it completes into it instead,
// and a front task that stops inside a group leaves that group's raw partial
// sums (no offset) in partial[0 .. cols.count - 1].
struct RegionTask {
  GroupRange groups;
  float* out = nullptr;
  int32_t* isum = nullptr;
  int32_t* partial = nullptr;
  std::size_t* taken = nullptr;
  bool back = false;
};
// Returns the number of passes the task did. cols.count is a multiple of 8 of
// at most kClaimMaxColumns. Dispatches.
std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task);

// Exact group sums stored by rows of `ld` words, the row of group g at
// (g - groups.first) * ld.
struct GroupSums {
  const int32_t* isum;
  std::size_t ld;
};
// Continues the accumulation in out[0 .. cols.count - 1] with `groups` taken
// from such sums, in the kernels' order: fused for the columns in whole
// blocks of 8, unfused for the rest. sa: the activation's group scales.
void fold_group_sums(const QMatrix& w, const float* sa, GroupSums sums, GroupRange groups, ColumnRange cols,
                     float* out);

// Columns per task of the parallel forms when they split by columns, and the
// width below which they run the kernel once on the calling thread.
inline constexpr std::size_t kParallelChunk = 256;
inline constexpr std::size_t kParallelMinColumns = 65;

// Widest column range of a two-sided region.
inline constexpr std::size_t kClaimMaxColumns = 2048;

// The split behind the parallel forms. The matrix is cut into column ranges of
// col_width columns (a multiple of 8; at most kClaimMaxColumns when k_parts >
// 1) and each range's groups into (k_parts + 1) / 2 regions of whole groups
// (contiguous rows). Two tasks work each region from its two ends, one pass
// of rows at a time, until they meet: each streams one contiguous stretch of
// memory, and the faster one takes more, so neither waits long for the other.
// The first region's front task accumulates into out directly; everything
// else stores exact group sums, folded into out afterwards in group order;
// integer sums are exact, so the bits equal the serial kernel's. k_parts == 1
// runs the kernel on each column range. No checks (the entry points make
// them).
void matmul_split(const QMatrix& w, QVector x, float* out, std::size_t k_parts, std::size_t col_width);

// The bodies of one instruction-set level.
struct MatmulKernels {
  void (*columns)(const QMatrix& w, QVector x, ColumnRange cols, float* out);
  std::size_t (*region)(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task);
  void (*fold)(const QMatrix& w, const float* sa, GroupSums sums, GroupRange groups, ColumnRange cols, float* out);
  std::size_t int4_rows_per_pass;  // the INT4 pass, the unit the split's regions claim
};
const KernelTable<MatmulKernels>& matmul_kernels();

namespace ref {
void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out);
// Exact group sums of `groups` over `cols` into isum[(g - groups.first) * ld + c].
void matmul_group_sums(const QMatrix& w, QVector x, GroupRange groups, ColumnRange cols, int32_t* isum,
                       std::size_t ld);
void fold_group_sums(const QMatrix& w, const float* sa, GroupSums sums, GroupRange groups, ColumnRange cols,
                     float* out);
}  // namespace ref

// Every vector level has these two bodies (the AVX2 fold serves all of them).
namespace avx2 {
void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out);
std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task);
void fold_group_sums(const QMatrix& w, const float* sa, GroupSums sums, GroupRange groups, ColumnRange cols,
                     float* out);
}  // namespace avx2
namespace avx2vnni {
void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out);
std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task);
}  // namespace avx2vnni
namespace avx512 {
void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out);
std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task);
}  // namespace avx512
namespace avx512vnni {
void matmul_columns(const QMatrix& w, QVector x, ColumnRange cols, float* out);
std::size_t matmul_region(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task);
}  // namespace avx512vnni

}  // namespace talvek
