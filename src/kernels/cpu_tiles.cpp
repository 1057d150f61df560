/*
 * Converts quantized INT4 and INT8 matrices between the stored transposed layout and the 64-column
 * tile layout the CPU kernels read, and checks the preconditions of a product that do not depend
 * on the activation. A single template walk drives both directions. It visits tiles, then groups,
 * then code rows in layout order and advances one byte offset into the packed buffer, so repacking
 * and unpacking share one definition of the layout. Stored codes past the whole groups are copied
 * after the tiles unchanged, and the size helpers give the byte counts every check compares
 * against.
 */
#include "kernels/cpu_tiles.hpp"

#include <cstring>

#include "core/errors.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek::cpu_tiles {

namespace {

// A zero group size yields zero groups instead of dividing by zero, and k < gs also yields zero,
// so such a matrix has no tiled bytes at all.
std::size_t groups_of(std::size_t k, std::size_t gs) { return gs == 0 ? 0 : k / gs; }

template <bool Pack, unsigned Bits>
void walk(std::span<const uint8_t> src_codes, std::span<const uint8_t> src_scales, uint8_t* codes_out,
          uint8_t* scales_out, uint8_t* packed, const uint8_t* packed_in, std::size_t k, std::size_t n,
          std::size_t gs) {
  // Pack: stored (src_codes, src_scales) -> packed. Unpack: packed_in -> stored (codes_out, scales_out).
  const std::size_t G = groups_of(k, gs);
  // INT4 packs eight positions per 32-bit word, so a group of gs positions is gs / 8 rows of
  // words; INT8 puts two positions per row, giving gs / 2 rows.
  const std::size_t rows = Bits == 4 ? gs / 8 : gs / 2;  // code rows per group
  const std::size_t rb = Bits == 4 ? 4 : 2;              // bytes per column and row
  std::size_t off = 0;
  for (std::size_t c0 = 0; c0 < n; c0 += kTileColumns) {
    // Only the last tile can be narrower: n = 150 gives widths 64, 64 and 22.
    const std::size_t w = n - c0 < kTileColumns ? n - c0 : kTileColumns;
    for (std::size_t g = 0; g < G; ++g) {
      for (std::size_t r = 0; r < rows; ++r, off += rb * w) {
        if constexpr (Bits == 4) {
          // Stored INT4 words run row by row across all n columns, so a row's w words for this
          // tile are contiguous and move as one block of w * 4 bytes.
          const std::size_t word = (g * rows + r) * n + c0;
          if constexpr (Pack)
            std::memcpy(packed + off, src_codes.data() + word * 4, w * 4);
          else
            std::memcpy(codes_out + word * 4, packed_in + off, w * 4);
        } else {
          // Stored INT8 has n bytes per position; the two positions k0 and k0 + 1 of column c are
          // interleaved at 2 c and 2 c + 1 of the row.
          const std::size_t k0 = g * gs + 2 * r;
          for (std::size_t c = 0; c < w; ++c) {
            if constexpr (Pack) {
              packed[off + 2 * c] = src_codes[k0 * n + c0 + c];
              packed[off + 2 * c + 1] = src_codes[(k0 + 1) * n + c0 + c];
            } else {
              codes_out[k0 * n + c0 + c] = packed_in[off + 2 * c];
              codes_out[(k0 + 1) * n + c0 + c] = packed_in[off + 2 * c + 1];
            }
          }
        }
      }
      // Scales are stored group by group with n BF16 values each, so this tile's w scales of group
      // g start at byte (g n + c0) 2.
      const std::size_t s = (g * n + c0) * 2;
      if constexpr (Pack)
        std::memcpy(packed + off, src_scales.data() + s, 2 * w);
      else
        std::memcpy(scales_out + s, packed_in + off, 2 * w);
      // The next group starts right after these scales, which makes each column take G (gs / 2 +
      // 2) bytes for INT4 and G (gs + 2) for INT8.
      off += 2 * w;
    }
  }
}

}  // namespace

// Each group takes gs / 2 code bytes plus one 2-byte scale per column, so gs = 32 gives 18 bytes
// per group.
std::size_t int4_column_bytes(std::size_t k, std::size_t gs) { return groups_of(k, gs) * (gs / 2 + 2); }
std::size_t int8_column_bytes(std::size_t k, std::size_t gs) { return groups_of(k, gs) * (gs + 2); }
// Counts k / 8 whole words per column, 4 bytes each.
std::size_t int4_code_bytes(std::size_t k, std::size_t n, std::size_t) { return (k / 8) * n * 4; }
// Rounds k n code bytes up to whole 4-byte words, so k n = 10 gives 12.
std::size_t int8_code_bytes(std::size_t k, std::size_t n, std::size_t) { return (k * n + 3) / 4 * 4; }
std::size_t scale_bytes(std::size_t k, std::size_t n, std::size_t gs) { return groups_of(k, gs) * n * 2; }

namespace {

// The stored code bytes the tiles hold: whole groups' rows.
std::size_t tiled_code_bytes(unsigned bits, std::size_t k, std::size_t n, std::size_t gs) {
  // Counts only the G gs positions of whole groups, at half a byte each for INT4. For k = 104, gs
  // = 32 and n = 1 that is 96 positions, or 48 bytes.
  return groups_of(k, gs) * gs * n / (bits == 4 ? 2 : 1);
}

template <unsigned Bits>
void repack_impl(const StoredMatrix& s, std::span<uint8_t> dst) {
  const std::size_t k = s.k, n = s.n, gs = s.group_size;
  // walk divides gs by 8 or by 2 to get its row count, so a remainder would leave part of a group
  // unpacked.
  if (Bits == 4) TALVEK_CHECK(gs % 8 == 0, "assertion failed: group_size % 8 == 0");
  if (Bits == 8) TALVEK_CHECK(gs % 2 == 0, "assertion failed: group_size % 2 == 0");
  const std::size_t code_bytes = Bits == 4 ? int4_code_bytes(k, n, gs) : int8_code_bytes(k, n, gs);
  TALVEK_CHECK_EQ(s.codes.size(), code_bytes);
  TALVEK_CHECK_EQ(s.scales.size(), scale_bytes(k, n, gs));
  const std::size_t tiled = n * (Bits == 4 ? int4_column_bytes(k, gs) : int8_column_bytes(k, gs));
  const std::size_t covered = tiled_code_bytes(Bits, k, n, gs);
  // dst must hold exactly the tiles plus the tail. For INT4 with k = 104, gs = 32 and n = 1, the
  // tiles take 3 × 18 = 54 bytes, the codes 52 and the covered part 48, so dst must be 58 bytes.
  TALVEK_CHECK_EQ(dst.size(), tiled + code_bytes - covered);
  // In packing mode walk uses only the source spans and the packed pointer, so the output pointers
  // are null.
  walk<true, Bits>(s.codes, s.scales, nullptr, nullptr, dst.data(), nullptr, k, n, gs);
  if (code_bytes > covered)  // (an empty matrix may have no memory at all)
    std::memcpy(dst.data() + tiled, s.codes.data() + covered, code_bytes - covered);
}

template <unsigned Bits>
void unpack_impl(const PackedMatrix& m, StoredMatrixOut out) {
  const std::size_t k = m.k, n = m.n, gs = m.group_size;
  const std::size_t code_bytes = Bits == 4 ? int4_code_bytes(k, n, gs) : int8_code_bytes(k, n, gs);
  TALVEK_CHECK_EQ(out.codes.size(), code_bytes);
  TALVEK_CHECK_EQ(out.scales.size(), scale_bytes(k, n, gs));
  const std::size_t covered = tiled_code_bytes(Bits, k, n, gs);
  // The bytes the matrix keeps after its tiles must be exactly the stored codes past the covered
  // part.
  TALVEK_CHECK_EQ(m.rest().size(), code_bytes - covered);
  // Reads the tiles from the start of the matrix's bytes, and the source spans stay empty in
  // unpacking mode.
  walk<false, Bits>({}, {}, out.codes.data(), out.scales.data(), nullptr, m.bytes.data(), k, n, gs);
  // Puts the untouched tail back after the covered codes, so unpacking restores the stored arrays
  // byte for byte.
  if (code_bytes > covered) std::memcpy(out.codes.data() + covered, m.rest().data(), code_bytes - covered);
}

}  // namespace

void repack_int4(const StoredMatrix& src, std::span<uint8_t> dst) { repack_impl<4>(src, dst); }
void repack_int8(const StoredMatrix& src, std::span<uint8_t> dst) { repack_impl<8>(src, dst); }
void unpack_int4(const PackedMatrix& m, StoredMatrixOut out) { unpack_impl<4>(m, out); }
void unpack_int8(const PackedMatrix& m, StoredMatrixOut out) { unpack_impl<8>(m, out); }

void check_product(const PackedMatrix& w, TileRange tiles) {
  TALVEK_CHECK(w.form == cpu_form(4) || w.form == cpu_form(8), "not a CPU-layout matrix");
  const std::size_t k = w.k, gs = w.group_size;
  TALVEK_CHECK_NONZERO(gs);
  // With k < gs the matrix has zero groups, so k need not be a multiple of the group size.
  TALVEK_CHECK(k % gs == 0 || k < gs, "assertion failed: k % group_size == 0");  // k < gs: zeros
  if (w.form == cpu_form(4))
    TALVEK_CHECK(gs % 8 == 0, "assertion failed: group_size % 8 == 0");
  else
    TALVEK_CHECK(gs % 2 == 0, "assertion failed: group_size % 2 == 0");
  // The byte count must match what the form's size function gives for these dimensions.
  TALVEK_CHECK_EQ(w.bytes.size(), packed_bytes(*w.form, k, w.n, gs));
  // The half-open range must lie within the matrix's tiles, and an empty range with first == last
  // passes.
  TALVEK_CHECK(tiles.first <= tiles.last && tiles.last <= w.tiles(), "tiles [{}, {}) of a matrix of {}", tiles.first,
               tiles.last, w.tiles());
}

}  // namespace talvek::cpu_tiles
