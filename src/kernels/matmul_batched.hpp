// Batched integer kernels over the CPU (transposed) layout: one weight matrix
// times the quantized activations of n tokens, token-major (a[t * k + i],
// sa[t * (k / gs) + g], out[t * n + c]). Every token's output row carries the
// bits of the one-token kernel (matmul.hpp) on that token: the same exact
// group sums, the same f32 scale product and the same accumulation order,
// fused for the columns in whole blocks of 8 and unfused for the rest. The
// weights are read once per call and each register of unpacked weights serves
// several tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace talvek {

// Entry points: check every precondition (internal error) before writing any
// output. The parallel forms split the columns over the pool.
void matmul_int4_batched(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                         std::span<const int16_t> a, std::span<const float> sa, std::span<float> out, std::size_t k,
                         std::size_t n, std::size_t gs, std::size_t n_tok);
void matmul_int8_batched(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                         std::span<const int16_t> a, std::span<const float> sa, std::span<float> out, std::size_t k,
                         std::size_t n, std::size_t gs, std::size_t n_tok);
void matmul_int4_batched_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                  std::span<const int16_t> a, std::span<const float> sa, std::span<float> out,
                                  std::size_t k, std::size_t n, std::size_t gs, std::size_t n_tok);
void matmul_int8_batched_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                  std::span<const int16_t> a, std::span<const float> sa, std::span<float> out,
                                  std::size_t k, std::size_t n, std::size_t gs, std::size_t n_tok);

// The tokens of one call as the inner kernels read them: dense token-major
// activations and scales, and `prep`, what the INT4 kernels derive from them
// once per call (batched_prepare_int4; unused by INT8).
struct BatchedInput {
  const int16_t* a;
  const float* sa;
  const int32_t* prep;
  std::size_t n_tok;
};

// Words of prep data and of the per-task sums buffer for n_tok tokens of k
// positions.
std::size_t batched_prep_words(std::size_t n_tok, std::size_t k, std::size_t gs);
std::size_t batched_buffer_words(std::size_t n_tok);
// Columns per chunk of the sweep for n_tok tokens (a multiple of 64): the sums
// of all tokens over one chunk stay within a small buffer.
std::size_t batched_chunk_columns(std::size_t n_tok);

// The INT4 kernels' prep data: every token's activation pairs of each run of
// 8 positions (int4_pairs), then every token's group sums of activations.
void batched_prepare_int4(const int16_t* a, std::size_t n_tok, std::size_t k, std::size_t gs, int32_t* prep);
// Inner kernels: columns n_start .. n_start + n_count - 1 of a matrix with
// n_total columns, for every token, into out[t * ldo + 0 .. n_count - 1];
// `buf` holds batched_buffer_words(n_tok) words. They dispatch on the active
// SIMD level and check nothing.
void expert_matmul_int4_batched(const uint32_t* packed, const uint16_t* scales, const BatchedInput& in, float* out,
                                std::size_t ldo, std::size_t k, std::size_t n_total, std::size_t n_start,
                                std::size_t n_count, std::size_t gs, int32_t* buf);
void expert_matmul_int8_batched(const uint32_t* packed, const uint16_t* scales, const BatchedInput& in, float* out,
                                std::size_t ldo, std::size_t k, std::size_t n_total, std::size_t n_start,
                                std::size_t n_count, std::size_t gs, int32_t* buf);

#define TALVEK_BATCHED_KERNEL_DECL(name)                                                                      \
  void name(const uint32_t* packed, const uint16_t* scales, const BatchedInput& in, float* out, std::size_t ldo, \
            std::size_t k, std::size_t n_total, std::size_t n_start, std::size_t n_count, std::size_t gs,       \
            int32_t* buf)

namespace ref {
// The one-token reference kernel on every token.
TALVEK_BATCHED_KERNEL_DECL(int4_batched);
TALVEK_BATCHED_KERNEL_DECL(int8_batched);
}  // namespace ref
namespace avx2 {
TALVEK_BATCHED_KERNEL_DECL(int4_batched);
TALVEK_BATCHED_KERNEL_DECL(int8_batched);
}  // namespace avx2
namespace avx512 {
// With the VNNI dot products, and with madd + add where VNNI is missing.
TALVEK_BATCHED_KERNEL_DECL(int4_batched);
TALVEK_BATCHED_KERNEL_DECL(int8_batched);
TALVEK_BATCHED_KERNEL_DECL(int4_batched_novnni);
TALVEK_BATCHED_KERNEL_DECL(int8_batched_novnni);
}  // namespace avx512
namespace amx {
// On AMX tiles (see its file); only for gs a multiple of 64 up to 256 and
// column ranges of whole 32s. Their prep data: batched_amx_prep_words.
TALVEK_BATCHED_KERNEL_DECL(int4_batched);
TALVEK_BATCHED_KERNEL_DECL(int8_batched);
void prepare_int4(const int16_t* a, std::size_t n_tok, std::size_t k, std::size_t gs, int32_t* prep);
void prepare_int8(const int16_t* a, std::size_t n_tok, std::size_t k, std::size_t gs, int32_t* prep);
std::size_t padded_tokens(std::size_t n_tok);
}  // namespace amx
// Words of the AMX kernel's prep data.
std::size_t batched_amx_prep_words(std::size_t n_tok, std::size_t k, std::size_t gs);

}  // namespace talvek
