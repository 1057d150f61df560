// The in-memory geometry of the CPU layout's forms (INT4, INT8): the stored
// transposed layout (records.hpp) regrouped into tiles of 64 columns, each
// read by the kernels from its first byte to its last.
//
// A matrix of k inputs, n columns and group size gs has G = k / gs whole
// groups. Tile t holds columns [64 t, 64 t + w) (w = 64 but for the last
// tile), group after group; group g of a tile is its codes followed by its
// w BF16 scales (scale of group g of each column, in column order):
//   INT4: gs / 8 rows of w words, row j holding positions g gs + 8 j .. + 7 of
//         each column (the stored word, nibble order and +8 offset unchanged);
//   INT8: gs / 2 rows of w pairs of bytes, row p holding positions
//         g gs + 2 p and g gs + 2 p + 1 of each column (column c's two bytes
//         at 2 c and 2 c + 1): the int16 pairs of the 16-bit multiply-add
//         after one sign extension.
// Every column thus takes G (gs / 2 + 2) bytes (INT4) or G (gs + 2) (INT8).
// What the stored codes hold past row G gs (k % gs rows, or all of them when
// k < gs, and INT8's padding to whole words) follows the tiles unchanged: the
// kernels never read it, and unpacking restores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/packed_matrix.hpp"

namespace talvek {

inline constexpr std::size_t kTileColumns = 64;

namespace cpu_tiles {

// Bytes per column within the tiles.
std::size_t int4_column_bytes(std::size_t k, std::size_t gs);
std::size_t int8_column_bytes(std::size_t k, std::size_t gs);
// The stored record's arrays (records.hpp counts) in bytes.
std::size_t int4_code_bytes(std::size_t k, std::size_t n, std::size_t gs);
std::size_t int8_code_bytes(std::size_t k, std::size_t n, std::size_t gs);
std::size_t scale_bytes(std::size_t k, std::size_t n, std::size_t gs);

void repack_int4(const StoredMatrix& src, std::span<uint8_t> dst);
void repack_int8(const StoredMatrix& src, std::span<uint8_t> dst);
void unpack_int4(const PackedMatrix& m, StoredMatrixOut out);
void unpack_int8(const PackedMatrix& m, StoredMatrixOut out);

// The preconditions of a product on a CPU-layout matrix that do not depend on
// the activation (its form, group size, bytes and the range of tiles), as
// internal errors.
void check_product(const PackedMatrix& w, TileRange tiles);

// Where group g of tile t starts within the matrix's bytes, how many bytes
// its codes take, and the bytes of one whole group of a tile of w columns.
inline std::size_t group_code_bytes(const PackedMatrix& m, std::size_t w) {
  return m.output_bytes / (m.k / m.group_size) * w - 2 * w;
}
inline const uint8_t* group_start(const PackedMatrix& m, std::size_t t, std::size_t g) {
  const std::size_t w = m.tile_width(t);
  return m.bytes.data() + t * kTileColumns * m.output_bytes + g * (m.output_bytes / (m.k / m.group_size)) * w;
}

}  // namespace cpu_tiles
}  // namespace talvek
