// Integer matrix-vector kernels over the CPU (transposed) layout.
//
// out[c] = sum over groups g of (s_w[g][c] * s_a[g]) * isum[g][c], where isum
// is the exact 32-bit integer sum of weight x activation over the group, the
// scale product is one f32 multiplication and groups are accumulated in order:
// fused multiply-add for columns in whole blocks of 8, a separate multiply and
// add for the remaining columns. Every SIMD path gives the same bits as the
// scalar reference in namespace ref.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace talvek {

// Entry points: check every precondition (internal error) before writing any
// output, then run the inner kernel on all n columns (serial) or on 256-column
// chunks on the pool when n >= 65 (parallel).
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

// Columns per task of the parallel forms, and the width below which they run
// the kernel once on the calling thread.
inline constexpr std::size_t kParallelChunk = 256;
inline constexpr std::size_t kParallelMinColumns = 65;

#define TALVEK_INNER_KERNEL_DECL(name)                                                              \
  void name(const uint32_t* packed, const uint16_t* scales, const int16_t* a, const float* sa,      \
            float* out, std::size_t k, std::size_t n_total, std::size_t n_start, std::size_t n_count, \
            std::size_t gs)

namespace ref {
TALVEK_INNER_KERNEL_DECL(int4_transposed);
TALVEK_INNER_KERNEL_DECL(int8_transposed);
}  // namespace ref
namespace avx2 {
TALVEK_INNER_KERNEL_DECL(int4_transposed);
TALVEK_INNER_KERNEL_DECL(int8_transposed);
}  // namespace avx2
namespace avx512 {
// With the VNNI dot product, and with madd + add where VNNI is missing.
TALVEK_INNER_KERNEL_DECL(int4_transposed);
TALVEK_INNER_KERNEL_DECL(int8_transposed);
TALVEK_INNER_KERNEL_DECL(int4_transposed_novnni);
TALVEK_INNER_KERNEL_DECL(int8_transposed_novnni);
}  // namespace avx512

}  // namespace talvek
