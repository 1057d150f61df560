// The GGML forms with integer kernels (Q8_0, Q4_0, Q4_K, Q5_K, Q6_K) in the
// order their kernels read them, and their products over tiles.
//
// A matrix of n rows of k values (each row stored as floor(k / B) blocks of
// its type, B = 32 or 256) is held as tiles of kGgmlTileRows = 16 rows, the
// last tile holding n % 16 rows when that is not 0. A tile of w rows holds
// its blocks in column order; block j of a tile holds block j of each of its
// w rows in the type's arrangement below, w times the block's stored bytes,
// so the packed matrix is exactly the stored size and every tile one run.
//
// The integer kernels sum, per row and 32-value block, the products of
// eight lanes of four values each (ref::matvec_*, gguf_matvec.hpp). The
// arrangement puts the four values of one lane of a row into one 4-byte word
// (its lane word), and the words of the tile's 16 rows for one lane side by
// side: one 64-byte load holds a lane of 16 rows, and one broadcast word of
// the activation multiplies all of them. Lane l of a 32-value block holds
// values 2l, 2l+1, 16+2l, 17+2l (Q8_0, Q4_0, Q4_K, Q5_K), or 4l .. 4l+3 (Q6_K,
// whose scales cover 16 values: lanes 0-3 under one, 4-7 under the next);
// value #m of a lane is the m-th of these. Arrays [w] hold one entry per
// row, in row order; "words c" are 4 arrays [w] of 4-byte words.
//
//   Q8_0 block (34 w):  d[w] (f16); words l = 0..7: byte m = value #m of lane l
//   Q4_0 block (18 w):  d[w]; nibble words c = 0..3: byte m = value #m of lane c
//                       | value #m of lane c + 4 << 4
//   Q4_K super-block (144 w): d[w], dmin[w], then the 12 bytes of packed 6-bit
//                       scales and mins as 12 planes [w] (plane b = byte b of
//                       each row); then sub-blocks 0..7, each nibble words
//   Q5_K super-block (176 w): as Q4_K, each sub-block's nibble words followed
//                       by one word [w] of fifth bits: bit l of byte m = the
//                       fifth bit of value #m of lane l
//   Q6_K super-block (210 w): d[w], then the 16 signed scales as 16 planes
//                       [w]; then sub-blocks 0..7 of 32 values, each nibble
//                       words of the low four bits followed by two words [w]
//                       of the high two bits: bits 2c, 2c + 1 of byte m =
//                       those of value #m of lane c (first word) or c + 4
//                       (second)
//
// Nothing is decoded at load: the 6-bit scales of Q4_K and Q5_K stay packed
// (as planes, a dozen vector steps per super-block of a tile unpack them for
// 16 rows at once), since every extra byte held is read for every token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/dispatch.hpp"
#include "kernels/ggml_types.hpp"
#include "kernels/packed_matrix.hpp"

namespace talvek {

inline constexpr std::size_t kGgmlTileRows = 16;

namespace ggml_tiles {

// Whether a type has this geometry and integer kernels.
bool has_tiles(GgmlType t);

// Bytes per row (as stored: floor(k / block) blocks).
std::size_t row_bytes(GgmlType t, std::size_t k);

// Stored rows -> tiles, and back (exactly the stored bytes).
void repack(GgmlType t, const StoredMatrix& src, std::span<uint8_t> dst);
void unpack(GgmlType t, const PackedMatrix& m, StoredMatrixOut out);
// The rows of tile `tile` as stored rows (tile_width x row_bytes bytes).
void unpack_tile(const PackedMatrix& m, std::size_t tile, uint8_t* rows);

// out[t x ldo + o] for every token t < x.tokens and each output o of
// `tiles` (o counted from the range's first output): checks the matrix, the
// activation and the range (internal errors), then runs the best active
// level. Every token gets the bits of the type's reference on the stored
// rows (ref::matvec_*), at every level.
void matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo);

// A token's activation blocks as the steps of a level take them: per block
// of 32, for each lane l three words (their meaning is the level's), then
// the block's scale s, 8 s (exact) and the sum of its values S as a float.
struct LaneAct {
  int32_t a[8], b[8], c[8];
  float s, s8, big_s, unused;
};

// Which values a lane holds: 2l, 2l+1, 16+2l, 17+2l (Q4), or 4l .. 4l+3 (Q6).
enum class LaneOrder { Q4, Q6 };
// What a lane word's bytes are: unsigned values (Q4_0, Q4_K: 0-15; Q5_K:
// 0-31), six-bit q standing for q - 32 (Q6_K), signed values (Q8_0).
enum class Weights { Unsigned, Offset32, Signed };

// The bodies of one level, each the product of one type over whole tiles
// and the tokens of x (the partial last tile through the scalar reference).
using TilesFn = void (*)(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo);
struct Kernels {
  TilesFn q8_0, q4_0, q4_k, q5_k, q6_k;
};
const KernelTable<Kernels>& kernels();

// The scalar row: each tile's rows unpacked to their stored blocks and the
// type's reference run on them, token by token.
namespace ref {
extern const Kernels kTiles;
// Tile `tile` alone, through the reference (the bodies' partial tiles).
void tile(const PackedMatrix& w, const QAct& x, std::size_t tile, float* out, std::size_t ldo);
}  // namespace ref

}  // namespace ggml_tiles

namespace avx2 {
extern const ggml_tiles::Kernels kGgmlTiles;
}
namespace avx512 {
extern const ggml_tiles::Kernels kGgmlTiles;
}
namespace avx512vnni {
extern const ggml_tiles::Kernels kGgmlTiles;
}

}  // namespace talvek
