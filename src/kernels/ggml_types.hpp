// What the code knows about each GGML block type, in one row per type: its
// name, block size in elements and bytes, its decoder to f32, its integer
// kernel per instruction-set level (for the native GGUF forward), and the
// width of the CPU layout a GGUF-derived cache converts it to. Adding a type
// is a row here plus its bodies.
//
// Block layouts (decoded bit for bit as the published layouts define them:
// (q - 8)·d, (q - 16)·d, q·d, and for the K types (d·scale)·q − dmin·min or
// (d·scale)·(q − 32), d·scale first):
//   Q4_0  18 B / 32:  f16 d, 16 bytes: low nibbles values 0-15, high 16-31
//   Q5_0  22 B / 32:  f16 d, u32 fifth bits, 16 bytes of low nibbles as Q4_0
//   Q8_0  34 B / 32:  f16 d, 32 signed bytes
//   Q4_K 144 B / 256: f16 d, f16 dmin, 12 bytes of 6-bit scales and mins,
//                     128 bytes: each 64-value chunk takes its first 32 from
//                     the low nibbles of 32 bytes and the next 32 from the high
//   Q5_K 176 B / 256: as Q4_K, plus 32 bytes of fifth bits before the nibbles
//   Q6_K 210 B / 256: 128 bytes of low 4 bits, 64 of high 2 bits, 16 signed
//                     scales (one per 16 values), f16 d
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kernels/dispatch.hpp"

namespace talvek {

// The GGML element/block types GGUF files may name (every id the format
// defines; 4, 5, 31-33 and 36-38 were retired); the value is the id stored in
// the file.
enum class GgmlType : uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  Q8_K = 15,
  IQ2_XXS = 16,
  IQ2_XS = 17,
  IQ3_XXS = 18,
  IQ1_S = 19,
  IQ4_NL = 20,
  IQ3_S = 21,
  IQ2_S = 22,
  IQ4_XS = 23,
  I8 = 24,
  I16 = 25,
  I32 = 26,
  I64 = 27,
  F64 = 28,
  IQ1_M = 29,
  BF16 = 30,
  TQ1_0 = 34,
  TQ2_0 = 35,
  MXFP4 = 39,
  NVFP4 = 40,
  Q1_0 = 41,
  Q2_0 = 42,
};

// A matrix of `rows` rows of `cols` values, each row whole blocks of `type`
// as stored in the file.
struct GgmlMatrix {
  GgmlType type = GgmlType::F32;
  std::span<const uint8_t> data;
  std::size_t rows = 0, cols = 0;
};

// An activation quantized per block of 32 (gguf_quantize_blocks): int16
// values, and per block its f32 scale and the sum of its values.
struct BlockActivation {
  std::span<const int16_t> values;
  std::span<const float> scales;
  std::span<const int32_t> sums;
};

// The activations of `tokens` tokens quantized as BlockActivation, one after
// another: token t's values from t x cols, its scales and sums from t x cols / 32.
struct BlockBatch {
  std::span<const int16_t> values;
  std::span<const float> scales;
  std::span<const int32_t> sums;
  std::size_t tokens = 0;
  // Token t of a batch over `cols` columns.
  BlockActivation token(std::size_t t, std::size_t cols) const {
    return {values.subspan(t * cols, cols), scales.subspan(t * (cols / 32), cols / 32),
            sums.subspan(t * (cols / 32), cols / 32)};
  }
};

// out[r] for r < w.rows: the integer product of one type (gguf_matvec.hpp).
using GgmlMatvecFn = void (*)(const GgmlMatrix& w, const BlockActivation& x, float* out);
// out[t x ldo + r] for every token t and r < w.rows: the same product for a
// batch of tokens, each token with the bits the one-token body gives it.
using GgmlMatmulFn = void (*)(const GgmlMatrix& w, const BlockBatch& x, float* out, std::size_t ldo);
// `blocks` whole blocks at src to blocks × block elements f32 values.
using GgmlDecodeFn = void (*)(const uint8_t* src, uint64_t blocks, float* out);

struct GgmlTypeTraits {
  GgmlType type;
  const char* name;
  uint32_t block_elems, block_bytes;
  GgmlDecodeFn decode;                      // nullptr: no decoder
  const KernelTable<GgmlMatvecFn>* matvec;  // nullptr: no integer kernel
  const KernelTable<GgmlMatmulFn>* matmul;  // its batched form (with matvec)
  // The CPU-layout width a GGUF-derived cache gives the type, and whether
  // that width holds its values exactly (otherwise the build warns).
  uint8_t cpu_bits;
  bool cpu_exact;
};

// The row of a type (every GgmlType has one).
const GgmlTypeTraits& ggml_traits(GgmlType t);
// The type of a file's id; nothing for an id no row names.
std::optional<GgmlType> ggml_type_of_id(uint32_t id);

inline const char* ggml_type_name(GgmlType t) { return ggml_traits(t).name; }
inline uint64_t ggml_block_elems(GgmlType t) { return ggml_traits(t).block_elems; }
inline uint64_t ggml_block_bytes(GgmlType t) { return ggml_traits(t).block_bytes; }
// ceil(n / block elements) x block bytes; nothing when it does not fit 64 bits.
std::optional<uint64_t> ggml_tensor_bytes(GgmlType t, uint64_t n_elements);
// Bytes of `n` elements in whole blocks only (floor(n / block) x block bytes).
uint64_t ggml_whole_block_bytes(GgmlType t, uint64_t n);
// Whether the type has a decoder / an integer kernel.
inline bool has_block_decoder(GgmlType t) { return ggml_traits(t).decode != nullptr; }
inline bool gguf_int_kernel(GgmlType t) { return ggml_traits(t).matvec != nullptr; }

// Decodes `blocks` whole blocks of a type with a decoder into out (blocks ×
// block elements values); an internal error for a type without one. No
// length checks: the callers size both sides.
void decode_blocks(GgmlType type, const uint8_t* src, uint64_t blocks, float* out);

namespace ggml {
// The 6-bit scale and min of sub-block j (0..7) of a Q4_K / Q5_K super-block
// from its 12 packed bytes.
inline void k_scale_min(const uint8_t* q, int j, uint8_t& sc, uint8_t& m) {
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    sc = static_cast<uint8_t>((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
    m = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}
}  // namespace ggml

// The block decoders (plain scalar code; F16 goes through f16_to_f32_array).
namespace ref {
void decode_f32(const uint8_t* src, uint64_t blocks, float* out);
void decode_f16(const uint8_t* src, uint64_t blocks, float* out);
void decode_bf16(const uint8_t* src, uint64_t blocks, float* out);
void decode_q4_0(const uint8_t* src, uint64_t blocks, float* out);
void decode_q5_0(const uint8_t* src, uint64_t blocks, float* out);
void decode_q8_0(const uint8_t* src, uint64_t blocks, float* out);
void decode_q4_k(const uint8_t* src, uint64_t blocks, float* out);
void decode_q5_k(const uint8_t* src, uint64_t blocks, float* out);
void decode_q6_k(const uint8_t* src, uint64_t blocks, float* out);
}  // namespace ref

// The integer kernels' tables, one-token and batched, one per type that has
// them (gguf_matvec.cpp).
extern const KernelTable<GgmlMatvecFn> kGgufMatvecQ8_0;
extern const KernelTable<GgmlMatvecFn> kGgufMatvecQ4_0;
extern const KernelTable<GgmlMatvecFn> kGgufMatvecQ4_K;
extern const KernelTable<GgmlMatmulFn> kGgufMatmulQ8_0;
extern const KernelTable<GgmlMatmulFn> kGgufMatmulQ4_0;
extern const KernelTable<GgmlMatmulFn> kGgufMatmulQ4_K;

}  // namespace talvek
