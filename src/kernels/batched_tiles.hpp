// The batched products of the CPU layout's forms over their tiles
// (cpu_tiles.hpp): one matrix times the activations of n tokens,
// out[t * ldo + c] for the columns c of a range of tiles. Every token's row
// has the bits of the one-token product (cpu_matvec, matvec_tiles.hpp) on
// that token: the same exact group sums, the same f32 scale product and the
// same accumulation, fused for the columns in whole blocks of 8 of the matrix
// and unfused for the rest.
//
// A tile is read from its first byte to its last, group by group, and each
// group's codes serve every token before the next group is read:
//   - the sweep: per block of tokens and unit of columns, the group's rows
//     unpacked into registers, each register serving the block's tokens
//     (sums in registers, folded into each token's output when the group
//     ends); further blocks reread the group from L1;
//   - the panels (from a row's panel_min_tokens): the group's codes widened
//     once per call into an L1 buffer of int16 pairs (a panel: one row of 64
//     32-bit lanes per pair of positions), then a register-blocked
//     micro-kernel over tokens x columns for every block of tokens;
//   - the AMX tiles (matmul products of activation bytes by weight bytes).
// Below a row's min_tokens the one-token product runs on each token, over
// spans of tiles small enough to stay in L2 while every token passes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.hpp"
#include "kernels/packed_matrix.hpp"

namespace talvek {

// The entry of the CPU forms' rows (weight_forms.hpp): checks the
// activations and the matrix (internal errors, before any output is
// written), then runs the best active level on the calling thread.
void cpu_matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo);
// The same split over the pool: contiguous ranges of whole tiles, one per
// task, the activations prepared once for all of them.
void cpu_matmul_parallel(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo);

// The one-token product (cpu_matvec) on every token, what the entry points
// run below a row's min_tokens: over spans of tiles that stay in L2 while
// every token passes over them. No checks beyond cpu_matvec's.
void cpu_matmul_per_token(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo);

// The tokens of one call as the bodies read them: token-major activations
// and scales, and what the row's prepare step derives from them once per call.
struct TileBatch {
  const int16_t* a;
  const float* sa;
  const int32_t* prep;
  std::size_t tokens;
};

// The register block of a body: its sums of `tokens` tokens x `vectors`
// vectors of columns, held in registers over a group's rows.
struct RegisterBlock {
  int tokens, vectors;
};

// A threshold per width.
struct ByWidth {
  std::size_t int4, int8;
};

// The bodies of one level and what it takes. Each writes the columns of
// `tiles` for every token into out[t * ldo + c] (out at the range's first
// column).
struct CpuMatmulKernels {
  // Any tile the row takes: the vector levels' sweep, the AMX tile products.
  void (*body)(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo);
  // Whole tiles of 64 columns only, with `panel` of panel_words(w) words;
  // nullptr: no panel body.
  void (*panels)(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo,
                 int32_t* panel);
  // The prep data of a call, and its words.
  void (*prepare)(const PackedMatrix& w, const int16_t* a, std::size_t tokens, int32_t* prep);
  std::size_t (*prep_words)(const PackedMatrix& w, std::size_t tokens);
  // The fewest tokens for which the row beats the one-token product (or a
  // less capable row), and from which whole tiles go to the panels.
  ByWidth min_tokens;
  ByWidth panel_min_tokens;
  // The matrices the row can do; nullptr: all of them.
  bool (*takes)(const PackedMatrix& w);
};
const KernelTable<CpuMatmulKernels>& cpu_matmul_kernels();

// Words of a panel: one group's codes of a tile as int16 pairs.
std::size_t panel_words(const PackedMatrix& w);

// The vector levels' prep data: INT4, every token's activation pairs of each
// run of 8 positions (mm::int4_pairs, k / 2 words a token), then every
// token's group sums of activations; INT8 takes none.
void tile_batch_prepare(const PackedMatrix& w, const int16_t* a, std::size_t tokens, int32_t* prep);
std::size_t tile_batch_prep_words(const PackedMatrix& w, std::size_t tokens);

namespace ref {
// The scalar one-token reference (ref::cpu_matvec) on every token.
void cpu_matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo);
}  // namespace ref

// A vector level's sweep and panel bodies (batched_tiles_body.hpp over the
// level's traits), defined in its file.
struct TileBodies {
  void (*sweep)(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo);
  void (*panels)(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo,
                 int32_t* panel);
};
namespace avx2 {
extern const TileBodies kTileBodies;
}
namespace avx2vnni {
extern const TileBodies kTileBodies;
}
namespace avx512 {
extern const TileBodies kTileBodies;
}
namespace avx512vnni {
extern const TileBodies kTileBodies;
}
namespace amx {
// On AMX tiles: group sizes a multiple of 64 up to 256 and matrices of whole
// 32s of columns, with prep data of their own.
void cpu_matmul_tiles(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo);
void cpu_matmul_prepare(const PackedMatrix& w, const int16_t* a, std::size_t tokens, int32_t* prep);
std::size_t cpu_matmul_prep_words(const PackedMatrix& w, std::size_t tokens);
}  // namespace amx

}  // namespace talvek
