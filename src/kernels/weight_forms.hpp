// One row per weight form: everything the rest of the program needs to hold
// a matrix of that form in memory and compute with it. The forms are the CPU
// layout's INT4 and INT8 and one per GGML type that a GGUF file may hold in
// native form. A row gives
//   - the in-memory geometry (packed_matrix.hpp): outputs per tile, bytes per
//     output, the size of a packed matrix, and the repack that turns a stored
//     matrix into it (load time) and its inverse;
//   - the activation its kernels take (ActForm);
//   - the one-token and the batched product over a range of tiles, each
//     resolving its own kernel table;
//   - for GGML types, the block decoder of the type (kernels/ggml_types.hpp).
// Adding a GGML type is one row here plus its bodies; nothing in compute/
// names a form.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kernels/ggml_types.hpp"
#include "kernels/packed_matrix.hpp"

namespace talvek {

// out[o] for the outputs o of `tiles` (out[0] is the tiles' first output),
// one token.
using MatvecFn = void (*)(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out);
// out[t * ldo + o] for every token t < x.tokens and the outputs of `tiles`.
using MatmulFn = void (*)(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo);

struct FormatRow {
  const char* name;
  std::optional<GgmlType> ggml;  // the GGML type of a native form
  ActForm act;
  std::size_t tile_outputs;
  // Bytes per output within the tiles of a matrix of k inputs.
  std::size_t (*output_bytes)(std::size_t k, std::size_t group_size);
  // Bytes of the stored form of a k x n matrix (codes, scales), and of what
  // follows the tiles in the packed form.
  std::size_t (*stored_code_bytes)(std::size_t k, std::size_t n, std::size_t group_size);
  std::size_t (*stored_scale_bytes)(std::size_t k, std::size_t n, std::size_t group_size);
  std::size_t (*rest_bytes)(std::size_t k, std::size_t n, std::size_t group_size);
  // Writes the packed form of `src` into dst (packed_bytes(src) bytes).
  void (*repack)(const StoredMatrix& src, std::span<uint8_t> dst);
  // Writes the stored form back (stored_*_bytes each).
  void (*unpack)(const PackedMatrix& m, StoredMatrixOut out);
  MatvecFn matvec;
  MatmulFn matmul;
};

// The rows of the CPU layout, by width (4 or 8; nullptr for any other).
const FormatRow* cpu_form(unsigned bits);
// The native form of a GGML type for rows of k inputs; nullptr for a type
// without one. Rows that end in a partial block of 32 (never in a file ggml
// writes) keep the type's rows as stored, through the f32 product.
const FormatRow* ggml_form(GgmlType t, uint64_t k = 0);

// Bytes of the packed form of a k x n matrix: n x output_bytes, then the
// stored bytes past the tiles.
std::size_t packed_bytes(const FormatRow& f, std::size_t k, std::size_t n, std::size_t group_size);

// The descriptor of a packed matrix at `bytes` (packed_bytes long).
PackedMatrix packed_view(const FormatRow& f, std::span<const uint8_t> bytes, std::size_t k, std::size_t n,
                         std::size_t group_size);

// Repacks src into dst (packed_bytes long) and returns its descriptor; the
// stored arrays must have the form's sizes (internal error otherwise).
PackedMatrix repack(const FormatRow& f, const StoredMatrix& src, std::span<uint8_t> dst);

// The tiles of w cut into `parts` contiguous ranges as even as whole tiles
// allow, in ascending order (none empty; fewer when there are fewer tiles):
// each part is one ascending run of the matrix's bytes.
std::vector<TileRange> split_tiles(const PackedMatrix& w, std::size_t parts);

// out[t * w.n + o] for every token t < x.tokens and output o: the form's
// one-token product for one token, its batched product for more. With
// `parallel`, the tiles are cut into one contiguous run per pool thread (each
// thread then streams one ascending stretch of memory); the bits never depend
// on it.
void product(const PackedMatrix& w, const QAct& x, std::span<float> out, bool parallel);

}  // namespace talvek
