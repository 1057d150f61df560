// A weight matrix in memory, laid out in the order its kernels read it, and
// the activations those kernels take.
//
// Every weight form (the CPU layout's INT4 and INT8, each GGML type with a
// native kernel) stores a matrix of k inputs and n outputs as tiles: runs of
// `tile_outputs` consecutive outputs (64 columns of the CPU layout, a few
// interleaved rows of GGML blocks), tile after tile in ascending order, every
// output taking `output_bytes` bytes of its tile (the last tile may hold fewer
// outputs). A kernel reads a tile from its first byte to its last, so a range
// of tiles is one contiguous ascending run of memory, which every processor's
// hardware prefetchers follow. After the tiles come `rest` bytes that no
// kernel reads: what the stored form holds past the last whole group, kept
// so that repacking is a bijection (unpacking gives the stored bytes back).
//
// The layouts of each form are stated with its repack (kernels/weight_forms.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace talvek {

struct FormatRow;

// How a form's kernels take their activation: int16 values with one f32
// scale per group of the matrix's group size (the CPU layout), int16 values
// with one f32 scale and one integer sum per block of 32 (GGML integer
// kernels), or plain f32 values (GGML types without an integer kernel, and any
// form whose integer kernels cannot run here).
enum class ActForm : uint8_t { Groups, Blocks32, Float };

// The activations of `tokens` tokens over k inputs, token-major: token t's
// values from t * k, its scales (and sums) from t * (k / group), where group is
// the matrix's group size (Groups) or 32 (Blocks32). Float uses f32 alone.
struct QAct {
  std::span<const int16_t> values = {};
  std::span<const float> scales = {};
  std::span<const int32_t> sums = {};  // Blocks32
  std::span<const float> f32 = {};     // Float
  std::size_t tokens = 1;
};

// Tiles [first, last) of a matrix.
struct TileRange {
  std::size_t first = 0, last = 0;
  std::size_t count() const { return last - first; }
};

struct PackedMatrix {
  const FormatRow* form = nullptr;
  std::span<const uint8_t> bytes;  // the tiles, then the rest
  std::size_t k = 0, n = 0;        // inputs, outputs
  std::size_t group_size = 0;      // the CPU forms' quantization group; GGML forms: the type's block elements
  std::size_t tile_outputs = 0;    // outputs per whole tile
  std::size_t output_bytes = 0;    // bytes per output within the tiles

  std::size_t tiles() const { return tile_outputs == 0 ? 0 : (n + tile_outputs - 1) / tile_outputs; }
  // First output of tile t, and its count.
  std::size_t tile_start(std::size_t t) const { return t * tile_outputs; }
  std::size_t tile_width(std::size_t t) const {
    const std::size_t s = tile_start(t);
    return n - s < tile_outputs ? n - s : tile_outputs;
  }
  // The bytes of tiles [r.first, r.last): one contiguous run.
  std::span<const uint8_t> tile_bytes(TileRange r) const {
    const std::size_t b = r.first * tile_outputs * output_bytes;
    const std::size_t e = (r.last * tile_outputs < n ? r.last * tile_outputs : n) * output_bytes;
    return bytes.subspan(b, e - b);
  }
  std::size_t tiled_bytes() const { return n * output_bytes; }
  std::span<const uint8_t> rest() const { return bytes.subspan(tiled_bytes()); }
  TileRange all() const { return {0, tiles()}; }
};

// A matrix as it is stored (cache records, GGUF tensors): the CPU forms'
// packed codes and BF16 scales in the transposed layout (records.hpp), a GGML
// form's rows of blocks in `codes` (no scales).
struct StoredMatrix {
  std::span<const uint8_t> codes;
  std::span<const uint8_t> scales;
  std::size_t k = 0, n = 0, group_size = 0;
};

// The same, to be written (unpack).
struct StoredMatrixOut {
  std::span<uint8_t> codes;
  std::span<uint8_t> scales;
};

}  // namespace talvek
