// Integer matrix-vector kernels over the CPU (transposed) layout.
//
// out[c] = sum over groups g of (s_w[g][c] * s_a[g]) * isum[g][c], where isum
// is the exact 32-bit integer sum of weight x activation over the group, the
// scale product is one f32 multiplication and groups are accumulated in order:
// fused multiply-add for columns in whole blocks of 8, a separate multiply and
// add for the remaining columns. Every SIMD path gives the same bits as the
// scalar reference in namespace ref.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace talvek {

// Entry points: check every precondition (internal error) before writing any
// output, then run the inner kernel on all n columns (serial) or split the
// work over the pool when n >= 65 (parallel; see matmul_split).
void matmul_int4_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> a, std::span<const float> sa,
                                    std::span<float> out, std::size_t k, std::size_t n, std::size_t gs);
void matmul_int8_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> a, std::span<const float> sa,
                                    std::span<float> out, std::size_t k, std::size_t n, std::size_t gs);
void matmul_int4_transposed_integer_parallel(std::span<const uint32_t> packed,
                                             std::span<const uint16_t> scales, std::span<const int16_t> a,
                                             std::span<const float> sa, std::span<float> out,
                                             std::size_t k, std::size_t n, std::size_t gs);
void matmul_int8_transposed_integer_parallel(std::span<const uint32_t> packed,
                                             std::span<const uint16_t> scales, std::span<const int16_t> a,
                                             std::span<const float> sa, std::span<float> out,
                                             std::size_t k, std::size_t n, std::size_t gs);

// Inner kernels: columns n_start .. n_start+n_count-1 of a matrix with n_total
// columns into out[0 .. n_count-1]. Output is zero when k < gs. They dispatch
// on the active SIMD level and check nothing.
void expert_matmul_int4_transposed_integer(const uint32_t* packed, const uint16_t* scales,
                                           const int16_t* a, const float* sa, float* out, std::size_t k,
                                           std::size_t n_total, std::size_t n_start, std::size_t n_count,
                                           std::size_t gs);
void expert_matmul_int8_transposed_integer(const uint32_t* packed, const uint16_t* scales,
                                           const int16_t* a, const float* sa, float* out, std::size_t k,
                                           std::size_t n_total, std::size_t n_start, std::size_t n_count,
                                           std::size_t gs);

// One task of a two-sided region of the split (the declaration macro above
// gives the arguments): passes of groups [g0, g1) over columns [n_start,
// n_start + n_count), taken from the front or, with `back`, from the last one
// down, each only once *taken grants it (the counter is shared by the
// region's two tasks and starts at 0). Group sums (the INT4 offset applied) go
// to isum[(g - g0) * n_count + c]; a front task with `out` zeroes out[0 ..
// n_count-1] and folds the groups it completes into it instead, and a front
// task that stops inside a group leaves that group's raw partial sums (no
// offset) in partial[0 .. n_count-1]. Returns the number of passes done.
// Dispatches on the active SIMD level.
std::size_t expert_region_task(bool int4, const uint32_t* packed, const uint16_t* scales, const int16_t* a,
                               const float* sa, float* out, int32_t* isum, int32_t* partial, std::size_t g0,
                               std::size_t g1, std::size_t n_total, std::size_t n_start, std::size_t n_count,
                               std::size_t gs, std::atomic<std::size_t>* taken, bool back);
// Continues the accumulation in out[0 .. n_count-1] with groups [g0, g1) taken
// from such sums, in the kernels' order: fused for the columns in whole
// blocks of 8, unfused for the rest.
void fold_group_sums(const int32_t* isum, std::size_t ld, const uint16_t* scales, const float* sa, float* out,
                     std::size_t g0, std::size_t g1, std::size_t n_total, std::size_t n_start, std::size_t n_count);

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
// runs the inner kernel on each column range. No checks (the entry points
// make them).
void matmul_split(bool int4, const uint32_t* packed, const uint16_t* scales, const int16_t* a, const float* sa,
                  float* out, std::size_t k, std::size_t n, std::size_t gs, std::size_t k_parts,
                  std::size_t col_width);

#define TALVEK_INNER_KERNEL_DECL(name)                                                              \
  void name(const uint32_t* packed, const uint16_t* scales, const int16_t* a, const float* sa,      \
            float* out, std::size_t k, std::size_t n_total, std::size_t n_start, std::size_t n_count, \
            std::size_t gs)
#define TALVEK_SUMS_KERNEL_DECL(name)                                                                   \
  void name(const uint32_t* packed, const int16_t* a, int32_t* isum, std::size_t ld, std::size_t g0,     \
            std::size_t g1, std::size_t n_total, std::size_t n_start, std::size_t n_count, std::size_t gs)
#define TALVEK_FOLD_DECL(name)                                                                           \
  void name(const int32_t* isum, std::size_t ld, const uint16_t* scales, const float* sa, float* out,     \
            std::size_t g0, std::size_t g1, std::size_t n_total, std::size_t n_start, std::size_t n_count)
// One task of a two-sided region of the split (see matmul_split): groups
// [g0, g1) over columns [n_start, n_start + n_count), n_count a multiple of 8
// of at most kClaimMaxColumns. Returns the number of passes it did.
#define TALVEK_CLAIM_KERNEL_DECL(name)                                                                    \
  std::size_t name(const uint32_t* packed, const uint16_t* scales, const int16_t* a, const float* sa,     \
                   float* out, int32_t* isum, int32_t* partial, std::size_t g0, std::size_t g1,           \
                   std::size_t n_total, std::size_t n_start, std::size_t n_count, std::size_t gs,         \
                   std::atomic<std::size_t>* taken, bool back)

namespace ref {
TALVEK_INNER_KERNEL_DECL(int4_transposed);
TALVEK_INNER_KERNEL_DECL(int8_transposed);
TALVEK_SUMS_KERNEL_DECL(int4_group_sums);
TALVEK_SUMS_KERNEL_DECL(int8_group_sums);
TALVEK_FOLD_DECL(fold_group_sums);
}  // namespace ref
namespace avx2 {
TALVEK_INNER_KERNEL_DECL(int4_transposed);
TALVEK_INNER_KERNEL_DECL(int8_transposed);
TALVEK_FOLD_DECL(fold_group_sums);
TALVEK_CLAIM_KERNEL_DECL(int4_claimed);
TALVEK_CLAIM_KERNEL_DECL(int8_claimed);
}  // namespace avx2
namespace avx512 {
// With the VNNI dot product, and with madd + add where VNNI is missing.
TALVEK_INNER_KERNEL_DECL(int4_transposed);
TALVEK_INNER_KERNEL_DECL(int8_transposed);
TALVEK_INNER_KERNEL_DECL(int4_transposed_novnni);
TALVEK_INNER_KERNEL_DECL(int8_transposed_novnni);
TALVEK_CLAIM_KERNEL_DECL(int4_claimed);
TALVEK_CLAIM_KERNEL_DECL(int8_claimed);
TALVEK_CLAIM_KERNEL_DECL(int4_claimed_novnni);
TALVEK_CLAIM_KERNEL_DECL(int8_claimed_novnni);
}  // namespace avx512

}  // namespace talvek
