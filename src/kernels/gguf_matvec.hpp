// Matrix-vector products over raw GGML blocks (the native GGUF form): rows of
// whole blocks times an activation.
//
// The integer kernels (Q4_0, Q8_0, Q4_K) take the activation quantized to
// int16 per block of 32 (a scale and the sum of the 32 integers per block).
// For each row, eight f32 lanes start at 0 and a scalar correction at 0; per
// block (Q4_K: per 32-value sub-block) the weight integers times the
// activation integers are summed exactly in 32-bit lanes, lane l holding the
// products of values 2l, 2l+1, 16+2l and 17+2l of the 32; each lane is
// converted to f32 and added with one fused multiply-add by the block's
// combined scale. The GGML offsets (the 8 of Q4_0, the mins of Q4_K) are
// applied once per block through the activation sums, into the correction:
//   Q8_0: lanes += isum × (d × s_j)
//   Q4_0: lanes += isum × (d × s_j);               corr = corr + ((d × 8) × s_j) × S_j
//   Q4_K: lanes += isum × ((d × sc_k) × s_j) (k = 0..7), corr = corr + ((dmin × m_k) × s_j) × S_j
// and out[r] = ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)) − corr. Every
// SIMD path gives the scalar reference's bits (namespace ref).
//
// The generic product decodes each block to f32 (formats/ggml_blocks) and sums
// weight × x in one f32 sum from 0, block by block, value by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/gguf.hpp"

namespace talvek {

// Types the integer kernels take.
bool gguf_int_kernel(GgmlType t);

// Block quantization of an activation (n a multiple of 32): per block of 32,
// scale = amax / 32767 (1.0 for a zero block), q = round-half-away(x ×
// 32767 / amax) clamped to int16 (NaN gives 0), and the sum of the block's q.
void gguf_quantize_blocks(std::span<const float> x, std::span<int16_t> q, std::span<float> scales,
                          std::span<int32_t> sums);
void gguf_quantize_blocks(std::span<const uint16_t> x_bf16, std::span<int16_t> q, std::span<float> scales,
                          std::span<int32_t> sums);

// out[r], r < rows, for a weight matrix of `rows` rows of `cols` values. With
// AVX2 + FMA the integer kernel of the type; otherwise (or for another type)
// the generic product of the dequantized activation. The weight bytes must
// hold rows × (cols / block) whole blocks (internal error otherwise).
void gguf_matvec_int(GgmlType type, std::span<const uint8_t> w, std::span<const int16_t> x_q,
                     std::span<const float> x_scales, std::span<const int32_t> x_sums, std::size_t rows,
                     std::size_t cols, std::span<float> out);
// The generic product; types without a block decoder stop the call with
// "GGUF matvec not implemented for {}".
void gguf_matvec_f32(GgmlType type, std::span<const uint8_t> w, std::span<const float> x, std::size_t rows,
                     std::size_t cols, std::span<float> out);
// Whether gguf_matvec_f32 takes the type.
bool gguf_generic_product(GgmlType t);

#define TALVEK_GGUF_KERNEL_DECL(name)                                                                   \
  void name(const uint8_t* w, const int16_t* xq, const float* xs, const int32_t* xsum, float* out,      \
            std::size_t rows, std::size_t cols)

namespace ref {
TALVEK_GGUF_KERNEL_DECL(matvec_q8_0);
TALVEK_GGUF_KERNEL_DECL(matvec_q4_0);
TALVEK_GGUF_KERNEL_DECL(matvec_q4_k);
}  // namespace ref
namespace avx2 {
TALVEK_GGUF_KERNEL_DECL(matvec_q8_0);
TALVEK_GGUF_KERNEL_DECL(matvec_q4_0);
TALVEK_GGUF_KERNEL_DECL(matvec_q4_k);
}  // namespace avx2
namespace avx512 {
TALVEK_GGUF_KERNEL_DECL(matvec_q8_0);
TALVEK_GGUF_KERNEL_DECL(matvec_q4_0);
TALVEK_GGUF_KERNEL_DECL(matvec_q4_k);
}  // namespace avx512
// AVX-512 with VNNI (Q8_0 keeps the AVX-512 kernel).
namespace avx512vnni {
TALVEK_GGUF_KERNEL_DECL(matvec_q4_0);
TALVEK_GGUF_KERNEL_DECL(matvec_q4_k);
}  // namespace avx512vnni

}  // namespace talvek
