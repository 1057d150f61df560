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
//   Q5_K: as Q4_K, the integers 0-31 (the nibble and the fifth bit)
//   Q6_K: the integers q − 32 (q the six bits, −32..31), lane l holding
//         values 4l .. 4l+3 of the block so that each lane lies under one of
//         the 16-value scales: lanes 0-3 += isum × ((d × sc_2k) × s_j), lanes
//         4-7 += isum × ((d × sc_2k+1) × s_j) for the block's 32 values k;
//         the offset is in the exact integer sums, no correction
// and out[r] = ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)) − corr. Every
// SIMD path gives the scalar reference's bits (namespace ref).
//
// The generic product decodes each block to f32 (formats/ggml_blocks) and sums
// weight × x in one f32 sum from 0, block by block, value by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/ggml_types.hpp"

namespace talvek {

// Block quantization of an activation (n a multiple of 32): per block of 32,
// scale = amax / 32767 (1.0 for a zero block), q = round-half-away(x ×
// 32767 / amax) clamped to int16 (NaN gives 0), and the sum of the block's q.
void gguf_quantize_blocks(std::span<const float> x, std::span<int16_t> q, std::span<float> scales,
                          std::span<int32_t> sums);
void gguf_quantize_blocks(std::span<const uint16_t> x_bf16, std::span<int16_t> q, std::span<float> scales,
                          std::span<int32_t> sums);

// Whether the type's integer kernel has a row the active features allow.
bool gguf_int_kernel_active(GgmlType t);

// out[r], r < w.rows. The integer kernel of the type at the best active
// level; where there is none (no vector level, or a type without one), the
// generic product of the activation rebuilt from its blocks. The weight bytes
// must hold rows × (cols / block) whole blocks (internal error otherwise).
void gguf_matvec_int(const GgmlMatrix& w, const BlockActivation& x, std::span<float> out);
// out[t x w.rows + r] for the x.tokens tokens: what gguf_matvec_int gives each
// token alone, bit for bit, with the matrix read from memory once for all of
// them: the rows are taken in chunks small enough to stay in the core's
// caches while every token passes over them. `parallel` spreads the chunks
// over the pool (the same bits: a row's result never depends on its chunk).
void gguf_matmul_int(const GgmlMatrix& w, const BlockBatch& x, std::span<float> out, bool parallel = false);
// Rows of a chunk of the batched product over a matrix of `row_bytes` per row.
std::size_t gguf_chunk_rows(std::size_t row_bytes);
// The generic product; types without a block decoder stop the call with
// "GGUF matvec not implemented for {}".
void gguf_matvec_f32(const GgmlMatrix& w, std::span<const float> x, std::span<float> out);

namespace ref {
void matvec_q8_0(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matvec_q4_0(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matvec_q4_k(const GgmlMatrix& w, const BlockActivation& x, float* out);
// The arithmetic of the Q5_K and Q6_K forms (ggml_tiles.hpp), which have no
// kernel on stored rows.
void matvec_q5_k(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matvec_q6_k(const GgmlMatrix& w, const BlockActivation& x, float* out);
}  // namespace ref
namespace avx2 {
void matvec_q8_0(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matvec_q4_0(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matvec_q4_k(const GgmlMatrix& w, const BlockActivation& x, float* out);
}  // namespace avx2
// The batched bodies of the AVX-512 levels serve blocks of tokens from each
// register of unpacked weights (gguf_tokens_avx512.hpp).
namespace avx512 {
void matvec_q8_0(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matvec_q4_0(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matvec_q4_k(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matmul_q8_0(const GgmlMatrix& w, const BlockBatch& x, float* out, std::size_t ldo);
void matmul_q4_0(const GgmlMatrix& w, const BlockBatch& x, float* out, std::size_t ldo);
void matmul_q4_k(const GgmlMatrix& w, const BlockBatch& x, float* out, std::size_t ldo);
}  // namespace avx512
// AVX-512 with VNNI (the one-token Q8_0 keeps the AVX-512 kernel).
namespace avx512vnni {
void matvec_q4_0(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matvec_q4_k(const GgmlMatrix& w, const BlockActivation& x, float* out);
void matmul_q8_0(const GgmlMatrix& w, const BlockBatch& x, float* out, std::size_t ldo);
void matmul_q4_0(const GgmlMatrix& w, const BlockBatch& x, float* out, std::size_t ldo);
void matmul_q4_k(const GgmlMatrix& w, const BlockBatch& x, float* out, std::size_t ldo);
}  // namespace avx512vnni

}  // namespace talvek
