/*
 * Defines the CPU layout's INT4 and INT8 weight forms as rows of function pointers, plus the
 * operations every form shares: sizing, viewing, repacking and running a product. repack checks
 * the stored arrays' sizes, calls the row's repack, then wraps dst through packed_view, which
 * checks its length against packed_bytes. product cuts the tiles into contiguous ranges with
 * split_tiles. For each range it calls the row's matvec for one token or matmul for several, on
 * the pool when asked to run in parallel.
 */
#include "kernels/weight_forms.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/pool.hpp"
#include "kernels/cpu_tiles.hpp"
#include "kernels/matvec_tiles.hpp"

namespace talvek {

namespace {

// Finds the packed bytes past the tiles: the stored code bytes minus those of the whole groups, at
// half a byte per code. With gs 0 nothing is subtracted. Example: k 100, n 4, gs 32 gives 3
// groups, so 3 * 32 * 4 / 2 = 192 bytes are subtracted.
std::size_t int4_rest(std::size_t k, std::size_t n, std::size_t gs) {
  return cpu_tiles::int4_code_bytes(k, n, gs) - (gs == 0 ? 0 : k / gs) * gs * n / 2;
}
// Works as int4_rest does, at one byte per code.
std::size_t int8_rest(std::size_t k, std::size_t n, std::size_t gs) {
  return cpu_tiles::int8_code_bytes(k, n, gs) - (gs == 0 ? 0 : k / gs) * gs * n;
}

// Until the batched tile kernels: each token through the one-token product.
void cpu_matmul_each(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  // With group_size 0, groups is 0 and each token's scale subspan is empty. Token t reads values
  // [t*k, t*k+k) and writes from out + t*ldo.
  const std::size_t k = w.k, groups = w.group_size == 0 ? 0 : k / w.group_size;
  for (std::size_t t = 0; t < x.tokens; ++t)
    cpu_matvec(w, {.values = x.values.subspan(t * k, k), .scales = x.scales.subspan(t * groups, groups)}, tiles,
               out + t * ldo);
}

const FormatRow kInt4{
    .name = "INT4",
    .ggml = std::nullopt,
    .act = ActForm::Groups,
    .tile_outputs = kTileColumns,
    .output_bytes = &cpu_tiles::int4_column_bytes,
    .stored_code_bytes = &cpu_tiles::int4_code_bytes,
    .stored_scale_bytes = &cpu_tiles::scale_bytes,
    .rest_bytes = &int4_rest,
    .repack = &cpu_tiles::repack_int4,
    .unpack = &cpu_tiles::unpack_int4,
    .matvec = &cpu_matvec,
    .matmul = &cpu_matmul_each,
};

const FormatRow kInt8{
    .name = "INT8",
    .ggml = std::nullopt,
    .act = ActForm::Groups,
    .tile_outputs = kTileColumns,
    .output_bytes = &cpu_tiles::int8_column_bytes,
    .stored_code_bytes = &cpu_tiles::int8_code_bytes,
    .stored_scale_bytes = &cpu_tiles::scale_bytes,
    .rest_bytes = &int8_rest,
    .repack = &cpu_tiles::repack_int8,
    .unpack = &cpu_tiles::unpack_int8,
    .matvec = &cpu_matvec,
    .matmul = &cpu_matmul_each,
};

}  // namespace

const FormatRow* cpu_form(unsigned bits) {
  if (bits == 4) return &kInt4;
  if (bits == 8) return &kInt8;
  return nullptr;
}


std::size_t packed_bytes(const FormatRow& f, std::size_t k, std::size_t n, std::size_t group_size) {
  return n * f.output_bytes(k, group_size) + f.rest_bytes(k, n, group_size);
}

PackedMatrix packed_view(const FormatRow& f, std::span<const uint8_t> bytes, std::size_t k, std::size_t n,
                         std::size_t group_size) {
  TALVEK_CHECK_EQ(bytes.size(), packed_bytes(f, k, n, group_size));
  return {.form = &f,
          .bytes = bytes,
          .k = k,
          .n = n,
          .group_size = group_size,
          .tile_outputs = f.tile_outputs,
          .output_bytes = f.output_bytes(k, group_size)};
}

PackedMatrix repack(const FormatRow& f, const StoredMatrix& src, std::span<uint8_t> dst) {
  TALVEK_CHECK_EQ(src.codes.size(), f.stored_code_bytes(src.k, src.n, src.group_size));
  TALVEK_CHECK_EQ(src.scales.size(), f.stored_scale_bytes(src.k, src.n, src.group_size));
  f.repack(src, dst);
  return packed_view(f, dst, src.k, src.n, src.group_size);
}

std::vector<TileRange> split_tiles(const PackedMatrix& w, std::size_t parts) {
  const std::size_t tiles = w.tiles();
  // Clamps parts to [1, tiles], and to 0 when there are no tiles, which gives an empty list.
  // Example: 10 tiles in 4 parts gives bounds 0, 2, 5, 7, 10.
  parts = std::min(std::max<std::size_t>(parts, 1), tiles);
  std::vector<TileRange> out;
  for (std::size_t i = 0; i < parts; ++i) out.push_back({tiles * i / parts, tiles * (i + 1) / parts});
  return out;
}

void product(const PackedMatrix& w, const QAct& x, std::span<float> out, bool parallel) {
  const std::size_t n_tok = x.tokens;
  // Compares by division so that n_tok * w.n cannot overflow.
  TALVEK_CHECK(n_tok == 0 || w.n <= out.size() / n_tok, "output has {} values, {} tokens x {} outputs need more",
               out.size(), n_tok, w.n);
  if (n_tok == 0 || w.tiles() == 0) return;
  const std::vector<TileRange> parts = split_tiles(w, parallel ? pool::num_threads() : 1);
  const auto run = [&](std::size_t i) {
    const TileRange r = parts[i];
    // Each part writes from its first tile's first output, so the parts' outputs never overlap.
    float* o = out.data() + w.tile_start(r.first);
    if (n_tok == 1)
      w.form->matvec(w, x, r, o);
    else
      w.form->matmul(w, x, r, o, w.n);
  };
  // A single part runs on the calling thread without going through the pool.
  if (parts.size() == 1)
    run(0);
  else
    pool::parallel_for(0, parts.size(), run);
}

}  // namespace talvek
