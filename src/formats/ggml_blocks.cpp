#include "formats/ggml_blocks.hpp"

#include <bit>
#include <cstring>

#include "core/cpu_features.hpp"

namespace talvek {

namespace f16c_avx2 {
void f16_to_f32_array(const uint8_t* src, float* dst, std::size_t n);
}

float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13) | (mant != 0 ? 0x00400000u : 0u);  // inf, or quiet NaN with payload
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;  // signed zero
  } else {
    // Subnormal: normalise (the value is mant x 2^-24, exact in f32).
    int e = 113;
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((mant & 0x3FF) << 13);
  }
  return std::bit_cast<float>(bits);
}

void f16_to_f32_array(const uint8_t* src, float* dst, std::size_t n) {
  if (cpu_features().f16c && cpu_features().avx2) return f16c_avx2::f16_to_f32_array(src, dst, n);
  for (std::size_t i = 0; i < n; ++i) {
    uint16_t h;
    std::memcpy(&h, src + 2 * i, 2);
    dst[i] = f16_to_f32(h);
  }
}

namespace {

uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
float load_f16(const uint8_t* p) { return f16_to_f32(load_u16(p)); }

void block_q4_0(const uint8_t* b, float* out) {
  const float d = load_f16(b);
  const uint8_t* qs = b + 2;
  for (int i = 0; i < 16; ++i) {
    out[i] = static_cast<float>(static_cast<int>(qs[i] & 0x0F) - 8) * d;
    out[i + 16] = static_cast<float>(static_cast<int>(qs[i] >> 4) - 8) * d;
  }
}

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
  const float d = load_f16(b), dmin = load_f16(b + 2);
  const uint8_t* scales = b + 4;
  const uint8_t* qh = b + 16;
  const uint8_t* qs = b + (Five ? 48 : 16);
  for (int j = 0; j < 8; ++j) {
    uint8_t sc, m;
    ggml::k_scale_min(scales, j, sc, m);
    const float dl = d * static_cast<float>(sc), ml = dmin * static_cast<float>(m);
    const uint8_t* q = qs + 32 * (j / 2);
    const int shift = 4 * (j % 2);
    for (int l = 0; l < 32; ++l) {
      int v = (q[l] >> shift) & 0x0F;
      if constexpr (Five) v |= ((qh[l] >> j) & 1) << 4;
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
        const int lo = (ql[64 * half + 32 * (k % 2) + l] >> (4 * (k / 2))) & 0x0F;
        const int hi = (qh[32 * half + l] >> (2 * k)) & 0x03;
        const int q = (lo | (hi << 4)) - 32;
        const float dl = d * static_cast<float>(sc[8 * half + l / 16 + 2 * k]);
        out[128 * half + 32 * k + l] = dl * static_cast<float>(q);
      }
    }
  }
}

using BlockFn = void (*)(const uint8_t*, float*);
BlockFn block_fn(GgmlType t) {
  switch (t) {
    case GgmlType::Q4_0: return &block_q4_0;
    case GgmlType::Q5_0: return &block_q5_0;
    case GgmlType::Q8_0: return &block_q8_0;
    case GgmlType::Q4_K: return &block_qk<false>;
    case GgmlType::Q5_K: return &block_qk<true>;
    case GgmlType::Q6_K: return &block_q6_k;
    default: return nullptr;
  }
}

// The length rule, then whole blocks into a zero-filled output.
Result<std::vector<float>> decode(GgmlType t, std::span<const uint8_t> bytes, uint64_t n) {
  const uint64_t be = ggml_block_elems(t), bb = ggml_block_bytes(t);
  const unsigned __int128 need = static_cast<unsigned __int128>(n / be) * bb;
  if (need > bytes.size())
    return failf("{} data too short: {} < {}", ggml_type_name(t), bytes.size(), static_cast<uint64_t>(need));
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;  // (an empty vector may have no buffer to copy into)
  const uint64_t blocks = n / be;
  switch (t) {
    case GgmlType::F32: std::memcpy(out.data(), bytes.data(), n * 4); break;
    case GgmlType::F16: f16_to_f32_array(bytes.data(), out.data(), n); break;
    case GgmlType::BF16:
      for (uint64_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(static_cast<uint32_t>(load_u16(bytes.data() + 2 * i)) << 16);
      break;
    default: decode_blocks(t, bytes.data(), blocks, out.data());
  }
  return out;
}

}  // namespace

bool has_block_decoder(GgmlType t) {
  return t == GgmlType::F32 || t == GgmlType::F16 || t == GgmlType::BF16 || block_fn(t) != nullptr;
}

void decode_blocks(GgmlType t, const uint8_t* src, uint64_t blocks, float* out) {
  const uint64_t be = ggml_block_elems(t), bb = ggml_block_bytes(t);
  if (t == GgmlType::F32) return (void)std::memcpy(out, src, blocks * 4);
  if (t == GgmlType::F16) return f16_to_f32_array(src, out, blocks);
  if (t == GgmlType::BF16) {
    for (uint64_t i = 0; i < blocks; ++i) out[i] = std::bit_cast<float>(static_cast<uint32_t>(load_u16(src + 2 * i)) << 16);
    return;
  }
  const BlockFn fn = block_fn(t);
  TALVEK_CHECK(fn != nullptr, "Dequantization not implemented for {}", ggml_type_name(t));
  for (uint64_t b = 0; b < blocks; ++b) fn(src + b * bb, out + b * be);
}

Result<std::vector<float>> dequantize_raw_data(GgmlType t, std::span<const uint8_t> bytes, uint64_t n) {
  if (!has_block_decoder(t)) return failf("Dequantization not implemented for {}", ggml_type_name(t));
  return decode(t, bytes, n);
}

Result<std::vector<float>> dequant_f32(std::span<const uint8_t> b, uint64_t n) { return decode(GgmlType::F32, b, n); }
Result<std::vector<float>> dequant_f16(std::span<const uint8_t> b, uint64_t n) { return decode(GgmlType::F16, b, n); }
Result<std::vector<float>> dequant_bf16(std::span<const uint8_t> b, uint64_t n) { return decode(GgmlType::BF16, b, n); }
Result<std::vector<float>> dequant_q4_0(std::span<const uint8_t> b, uint64_t n) { return decode(GgmlType::Q4_0, b, n); }
Result<std::vector<float>> dequant_q5_0(std::span<const uint8_t> b, uint64_t n) { return decode(GgmlType::Q5_0, b, n); }
Result<std::vector<float>> dequant_q8_0(std::span<const uint8_t> b, uint64_t n) { return decode(GgmlType::Q8_0, b, n); }
Result<std::vector<float>> dequant_q4_k(std::span<const uint8_t> b, uint64_t n) { return decode(GgmlType::Q4_K, b, n); }
Result<std::vector<float>> dequant_q5_k(std::span<const uint8_t> b, uint64_t n) { return decode(GgmlType::Q5_K, b, n); }
Result<std::vector<float>> dequant_q6_k(std::span<const uint8_t> b, uint64_t n) { return decode(GgmlType::Q6_K, b, n); }

}  // namespace talvek
