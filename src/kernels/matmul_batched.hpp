// Kept only for the callers outside kernels/ that still hold stored matrices
// (compute/moe_batched) and for `bench_batch --stored`, which compares the
// batched products over tiles (batched_tiles.hpp) with these: new code calls
// the form's `matmul` (weight_forms.hpp). To be removed with their last
// caller.
//
// Batched integer kernels over the CPU (transposed) layout: one weight matrix
// times the quantized activations of n tokens, token-major (QBatch; out[t * n
// + c]). Every token's output row carries the bits of the one-token kernel
// (matmul.hpp) on that token: the same exact group sums, the same f32 scale
// product and the same accumulation order, fused for the columns in whole
// blocks of 8 and unfused for the rest. The weights are read once per call and
// each register of unpacked weights serves several tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/dispatch.hpp"
#include "kernels/views.hpp"

namespace talvek {

// Entry points: check every precondition (internal error) before writing any
// output. The parallel form splits the columns over the pool. Calls with
// fewer tokens than every active row takes run the one-token kernels on each
// token.
void matmul_batched(const QMatrix& w, QBatch x, std::span<float> out);
void matmul_batched_parallel(const QMatrix& w, QBatch x, std::span<float> out);

// The tokens of one call as the bodies read them: dense token-major
// activations and scales, and `prep`, what the row's prepare step derives
// from them once per call.
struct BatchedInput {
  const int16_t* a;
  const float* sa;
  const int32_t* prep;
  std::size_t n_tok;
};

// The bodies of one level and what it takes. `columns` runs columns `cols`
// of w for every token into out[t * ldo + 0 .. cols.count - 1], with `buf`
// of batched_buffer_words(n_tok) words.
struct BatchedKernels {
  void (*columns)(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                  int32_t* buf);
  void (*prepare)(const QMatrix& w, const int16_t* a, std::size_t n_tok, int32_t* prep);
  std::size_t (*prep_words)(const QMatrix& w, std::size_t n_tok);
  // The fewest tokens for which the row beats the one-token kernels (or a
  // less capable row), by width.
  std::size_t min_tokens_int4, min_tokens_int8;
  // The matrices the row can do; nullptr: all of them.
  bool (*takes)(const QMatrix& w);
  // From these many tokens (by width), whole panels of 64 columns go to
  // `panels`, which widens each panel's weights once per call into
  // `panel` (panel_words(w) words) and runs every block of tokens over it;
  // nullptr: the row has no such body.
  void (*panels)(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                 int32_t* panel);
  std::size_t panel_min_tokens_int4, panel_min_tokens_int8;
};
const KernelTable<BatchedKernels>& batched_kernels();

// Words of the per-task sums buffer for n_tok tokens, and columns per chunk
// of the sweep (a multiple of 64): the sums of all tokens over one chunk stay
// within a small buffer.
std::size_t batched_buffer_words(std::size_t n_tok);
// Words of a panel body's buffer: one group's weights over 64 columns.
std::size_t panel_words(const QMatrix& w);
std::size_t batched_chunk_columns(std::size_t n_tok);

// The vector levels' prep data: every token's activation pairs of each run of
// 8 positions (int4_pairs), then every token's group sums of activations
// (INT4 only; INT8 takes none).
void batched_prepare(const QMatrix& w, const int16_t* a, std::size_t n_tok, int32_t* prep);
std::size_t batched_prep_words(const QMatrix& w, std::size_t n_tok);

namespace ref {
// The one-token reference kernel on every token.
void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t* buf);
}  // namespace ref
namespace avx2 {
void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t* buf);
void matmul_batched_panels(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                           int32_t* panel);
}  // namespace avx2
namespace avx2vnni {
void matmul_batched_panels(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                           int32_t* panel);
}  // namespace avx2vnni
namespace avx512 {
void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t* buf);
void matmul_batched_panels(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                           int32_t* panel);
}  // namespace avx512
namespace avx512vnni {
void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t* buf);
void matmul_batched_panels(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                           int32_t* panel);
}  // namespace avx512vnni
namespace amx {
// On AMX tiles: group sizes a multiple of 64 up to 256 and column ranges of
// whole 32s, with prep data of their own.
void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t* buf);
void matmul_batched_prepare(const QMatrix& w, const int16_t* a, std::size_t n_tok, int32_t* prep);
std::size_t matmul_batched_prep_words(const QMatrix& w, std::size_t n_tok);
}  // namespace amx

}  // namespace talvek
