/*
 * Decodes GGML blocks to f32 and keeps one row per type that tells callers a type's name, block
 * geometry, decoder and integer kernels. Each scalar block decoder reads one published block
 * layout into its block's worth of floats, and each_block steps it over contiguous blocks at the
 * type's fixed element and byte strides. The ref:: functions bind each decoder to those strides,
 * and kTypes points at them. The lookups scan kTypes linearly, by type or by a file's id. Sizes
 * and decoding always go through the row of the requested type.
 */
#include "kernels/ggml_types.hpp"

#include <bit>
#include <cstring>

#include "core/errors.hpp"
#include "kernels/f16.hpp"

namespace talvek {

namespace {

// memcpy reads the two bytes whatever the pointer's alignment, in the host's byte order.
uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
float load_f16(const uint8_t* p) { return f16_to_f32(load_u16(p)); }

// Byte i holds value i in its low nibble and value i + 16 in its high one, each less 8, times d;
// e.g. byte 0x3A gives out[i] = (10 - 8)·d = 2d and out[i + 16] = (3 - 8)·d = −5d.
void block_q4_0(const uint8_t* b, float* out) {
  const float d = load_f16(b);
  const uint8_t* qs = b + 2;
  for (int i = 0; i < 16; ++i) {
    out[i] = static_cast<float>(static_cast<int>(qs[i] & 0x0F) - 8) * d;
    out[i + 16] = static_cast<float>(static_cast<int>(qs[i] >> 4) - 8) * d;
  }
}

// Bit i of qh is the fifth bit of value i and bit i + 16 that of value i + 16; e.g. low nibble 15
// with its bit set gives 31 − 16 = 15, so 15d.
void block_q5_0(const uint8_t* b, float* out) {
  const float d = load_f16(b);
  uint32_t qh;
  std::memcpy(&qh, b + 2, 4);
  const uint8_t* qs = b + 6;
  for (int i = 0; i < 16; ++i) {
    const int lo = (qs[i] & 0x0F) | (((qh >> i) & 1) << 4);
    const int hi = (qs[i] >> 4) | (((qh >> (i + 16)) & 1) << 4);
    out[i] = static_cast<float>(lo - 16) * d;
    out[i + 16] = static_cast<float>(hi - 16) * d;
  }
}

void block_q8_0(const uint8_t* b, float* out) {
  const float d = load_f16(b);
  for (int i = 0; i < 32; ++i) out[i] = static_cast<float>(static_cast<int8_t>(b[2 + i])) * d;
}

// Q4_K and Q5_K share everything but the fifth bit.
template <bool Five>
void block_qk(const uint8_t* b, float* out) {
  // Q5_K's 32 fifth-bit bytes sit at 16 and its nibbles at 48; for Q4_K the nibbles start at 16
  // and qh is never read.
  const float d = load_f16(b), dmin = load_f16(b + 2);
  const uint8_t* scales = b + 4;
  const uint8_t* qh = b + 16;
  const uint8_t* qs = b + (Five ? 48 : 16);
  for (int j = 0; j < 8; ++j) {
    uint8_t sc, m;
    ggml::k_scale_min(scales, j, sc, m);
    const float dl = d * static_cast<float>(sc), ml = dmin * static_cast<float>(m);
    // Sub-blocks 2i and 2i + 1 share the same 32 bytes, the even one taking the low nibbles and
    // the odd one the high; e.g. j = 3 reads qs + 32 with shift 4, and for Q5_K takes bit 3 of
    // qh[l].
    const uint8_t* q = qs + 32 * (j / 2);
    const int shift = 4 * (j % 2);
    for (int l = 0; l < 32; ++l) {
      int v = (q[l] >> shift) & 0x0F;
      if constexpr (Five) v |= ((qh[l] >> j) & 1) << 4;
      // The d·scale product is formed first, then times q, then dmin·min subtracted, matching the
      // order the layouts define.
      out[32 * j + l] = dl * static_cast<float>(v) - ml;
    }
  }
}

void block_q6_k(const uint8_t* b, float* out) {
  const uint8_t* ql = b;
  const uint8_t* qh = b + 128;
  const auto* sc = reinterpret_cast<const int8_t*>(b + 192);
  const float d = load_f16(b + 208);
  for (int half = 0; half < 2; ++half) {
    for (int k = 0; k < 4; ++k) {
      for (int l = 0; l < 32; ++l) {
        // Value 128·half + 32k + l: its low nibble from ql[64·half + 32(k % 2) + l] (the high
        // nibble when k ≥ 2), its top two bits from bits 2k, 2k + 1 of qh[32·half + l], its scale
        // sc[8·half + 2k + l / 16]; e.g. half 1, k 3, l 20 reads ql[116] high nibble, qh[52] bits
        // 6–7 and sc[15] for out[244].
        const int lo = (ql[64 * half + 32 * (k % 2) + l] >> (4 * (k / 2))) & 0x0F;
        const int hi = (qh[32 * half + l] >> (2 * k)) & 0x03;
        const int q = (lo | (hi << 4)) - 32;
        const float dl = d * static_cast<float>(sc[8 * half + l / 16 + 2 * k]);
        out[128 * half + 32 * k + l] = dl * static_cast<float>(q);
      }
    }
  }
}

// Whole blocks of a type whose decoder takes one block at a time.
template <void (*Block)(const uint8_t*, float*), uint32_t Elems, uint32_t Bytes>
void each_block(const uint8_t* src, uint64_t blocks, float* out) {
  // No bounds are checked: src must hold blocks × Bytes bytes and out blocks × Elems floats.
  for (uint64_t b = 0; b < blocks; ++b) Block(src + b * Bytes, out + b * Elems);
}

}  // namespace

namespace ref {
// F32, F16 and BF16 have one-element blocks, so `blocks` here is the element count.
void decode_f32(const uint8_t* src, uint64_t blocks, float* out) { std::memcpy(out, src, blocks * 4); }
void decode_f16(const uint8_t* src, uint64_t blocks, float* out) { f16_to_f32_array(src, out, blocks); }
void decode_bf16(const uint8_t* src, uint64_t blocks, float* out) {
  // A bf16 is the upper half of an f32's bits, so shifting it into the high 16 bits and
  // bit-casting gives its exact value.
  for (uint64_t i = 0; i < blocks; ++i) out[i] = std::bit_cast<float>(static_cast<uint32_t>(load_u16(src + 2 * i)) << 16);
}
void decode_q4_0(const uint8_t* src, uint64_t blocks, float* out) { each_block<&block_q4_0, 32, 18>(src, blocks, out); }
void decode_q5_0(const uint8_t* src, uint64_t blocks, float* out) { each_block<&block_q5_0, 32, 22>(src, blocks, out); }
void decode_q8_0(const uint8_t* src, uint64_t blocks, float* out) { each_block<&block_q8_0, 32, 34>(src, blocks, out); }
void decode_q4_k(const uint8_t* src, uint64_t blocks, float* out) {
  each_block<&block_qk<false>, 256, 144>(src, blocks, out);
}
void decode_q5_k(const uint8_t* src, uint64_t blocks, float* out) {
  each_block<&block_qk<true>, 256, 176>(src, blocks, out);
}
void decode_q6_k(const uint8_t* src, uint64_t blocks, float* out) { each_block<&block_q6_k, 256, 210>(src, blocks, out); }
}  // namespace ref

namespace {

// One row per type. The CPU-layout width: INT4 for the 4-bit types (exact
// for Q4_0, Q4_1, Q4_K; the 5-bit and 2/3-bit types are rounded), INT8 for
// the rest (exact for the 8-bit block types). Types without a decoder have
// their geometry only, so that every tensor's place in a file is checked;
// such a type is refused where its values would be needed.
constexpr GgmlTypeTraits kTypes[] = {
    {GgmlType::F32, "F32", 1, 4, &ref::decode_f32, nullptr, nullptr, 8, false},
    {GgmlType::F16, "F16", 1, 2, &ref::decode_f16, nullptr, nullptr, 8, false},
    {GgmlType::Q4_0, "Q4_0", 32, 18, &ref::decode_q4_0, &kGgufMatvecQ4_0, &kGgufMatmulQ4_0, 4, true},
    {GgmlType::Q4_1, "Q4_1", 32, 20, nullptr, nullptr, nullptr, 4, true},
    {GgmlType::Q5_0, "Q5_0", 32, 22, &ref::decode_q5_0, nullptr, nullptr, 4, false},
    {GgmlType::Q5_1, "Q5_1", 32, 24, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::Q8_0, "Q8_0", 32, 34, &ref::decode_q8_0, &kGgufMatvecQ8_0, &kGgufMatmulQ8_0, 8, true},
    {GgmlType::Q8_1, "Q8_1", 32, 40, nullptr, nullptr, nullptr, 8, true},
    {GgmlType::Q2_K, "Q2_K", 256, 84, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::Q3_K, "Q3_K", 256, 110, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::Q4_K, "Q4_K", 256, 144, &ref::decode_q4_k, &kGgufMatvecQ4_K, &kGgufMatmulQ4_K, 4, true},
    {GgmlType::Q5_K, "Q5_K", 256, 176, &ref::decode_q5_k, nullptr, nullptr, 4, false},
    {GgmlType::Q6_K, "Q6_K", 256, 210, &ref::decode_q6_k, nullptr, nullptr, 8, false},
    {GgmlType::Q8_K, "Q8_K", 256, 292, nullptr, nullptr, nullptr, 8, true},
    {GgmlType::IQ2_XXS, "IQ2_XXS", 256, 66, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::IQ2_XS, "IQ2_XS", 256, 74, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::IQ3_XXS, "IQ3_XXS", 256, 98, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::IQ1_S, "IQ1_S", 256, 50, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::IQ4_NL, "IQ4_NL", 32, 18, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::IQ3_S, "IQ3_S", 256, 110, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::IQ2_S, "IQ2_S", 256, 82, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::IQ4_XS, "IQ4_XS", 256, 136, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::I8, "I8", 1, 1, nullptr, nullptr, nullptr, 8, false},
    {GgmlType::I16, "I16", 1, 2, nullptr, nullptr, nullptr, 8, false},
    {GgmlType::I32, "I32", 1, 4, nullptr, nullptr, nullptr, 8, false},
    {GgmlType::I64, "I64", 1, 8, nullptr, nullptr, nullptr, 8, false},
    {GgmlType::F64, "F64", 1, 8, nullptr, nullptr, nullptr, 8, false},
    {GgmlType::IQ1_M, "IQ1_M", 256, 56, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::BF16, "BF16", 1, 2, &ref::decode_bf16, nullptr, nullptr, 8, false},
    {GgmlType::TQ1_0, "TQ1_0", 256, 54, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::TQ2_0, "TQ2_0", 256, 66, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::MXFP4, "MXFP4", 32, 17, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::NVFP4, "NVFP4", 64, 36, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::Q1_0, "Q1_0", 128, 18, nullptr, nullptr, nullptr, 4, false},
    {GgmlType::Q2_0, "Q2_0", 64, 18, nullptr, nullptr, nullptr, 4, false},
};

}  // namespace

// A linear scan over the table; a type with no row reports an internal error.
const GgmlTypeTraits& ggml_traits(GgmlType t) {
  for (const auto& r : kTypes)
    if (r.type == t) return r;
  internal_error(fmt::format("GGML type {} has no table entry", static_cast<uint32_t>(t)));
}

// Ids no row names, such as the retired ones, give nothing.
std::optional<GgmlType> ggml_type_of_id(uint32_t id) {
  for (const auto& r : kTypes)
    if (static_cast<uint32_t>(r.type) == id) return r.type;
  return std::nullopt;
}

std::optional<uint64_t> ggml_tensor_bytes(GgmlType t, uint64_t n) {
  const GgmlTypeTraits& r = ggml_traits(t);
  // The 128-bit arithmetic keeps n + block_elems − 1 and the product from wrapping; e.g. Q4_K with
  // n = 300 gives (300 + 255) / 256 = 2 blocks, so 288 bytes.
  const unsigned __int128 bytes = (static_cast<unsigned __int128>(n) + r.block_elems - 1) / r.block_elems * r.block_bytes;
  if (bytes > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

uint64_t ggml_whole_block_bytes(GgmlType t, uint64_t n) {
  const GgmlTypeTraits& r = ggml_traits(t);
  // A partial last block is dropped: Q4_K with n = 300 gives 1 × 144 = 144 bytes.
  return n / r.block_elems * r.block_bytes;
}

void decode_blocks(GgmlType t, const uint8_t* src, uint64_t blocks, float* out) {
  const GgmlTypeTraits& r = ggml_traits(t);
  // Types whose row has no decoder, such as Q4_1 or the IQ types, are refused here before any byte
  // is read.
  TALVEK_CHECK(r.decode != nullptr, "Dequantization not implemented for {}", r.name);
  r.decode(src, blocks, out);
}

}  // namespace talvek
