#include "kernels/ggml_tiles.hpp"

#include <algorithm>
#include <cstring>

#include "core/errors.hpp"
#include "kernels/gguf_matvec.hpp"
#include "kernels/thread_buffer.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek::ggml_tiles {

namespace {

constexpr std::size_t R = kGgmlTileRows;

uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u16(uint8_t* base, std::size_t i, const uint8_t* src) { std::memcpy(base + 2 * i, src, 2); }
void get_u16(const uint8_t* base, std::size_t i, uint8_t* dst) { std::memcpy(dst, base + 2 * i, 2); }

constexpr uint64_t k0F = 0x0F0F0F0F0F0F0F0FULL, k01 = 0x0101010101010101ULL, k03 = 0x0303030303030303ULL;

// A sub-block's 32 values, one per byte, as four 8-byte words: values
// 8i .. 8i + 7 in v[i]. Eight at a time (SWAR), so a load's repack runs at
// a few GB/s.
struct Values {
  uint64_t v[4];
};

// Its nibble words (0-15 values), word c of row i at p + 4 (c w + i):
//   Q4 lanes: lane c's values #m = 2c, 2c+1, 16+2c, 17+2c: bytes 2c, 2c + 1 of
//             L = v0 | v1 << 4 and then of H = v2 | v3 << 4;
//   Q6 lanes: lane c's values 4c .. 4c+3: bytes 4c .. 4c + 3 of
//             v[0..1] | v[2..3] << 4.
template <bool Q6>
void put_nibbles(uint8_t* p, std::size_t w, std::size_t i, const Values& x) {
  if constexpr (Q6) {
    const uint64_t lo = x.v[0] | x.v[2] << 4, hi = x.v[1] | x.v[3] << 4;
    put32(p + 4 * i, static_cast<uint32_t>(lo));
    put32(p + 4 * (w + i), static_cast<uint32_t>(lo >> 32));
    put32(p + 4 * (2 * w + i), static_cast<uint32_t>(hi));
    put32(p + 4 * (3 * w + i), static_cast<uint32_t>(hi >> 32));
  } else {
    const uint64_t l = x.v[0] | x.v[1] << 4, h = x.v[2] | x.v[3] << 4;
    for (std::size_t c = 0; c < 4; ++c)
      put32(p + 4 * (c * w + i), static_cast<uint32_t>((l >> 16 * c) & 0xFFFF) |
                                     static_cast<uint32_t>((h >> 16 * c) & 0xFFFF) << 16);
  }
}
template <bool Q6>
Values get_nibbles(const uint8_t* p, std::size_t w, std::size_t i) {
  uint64_t l, h;
  if constexpr (Q6) {
    const uint64_t lo = get32(p + 4 * i) | static_cast<uint64_t>(get32(p + 4 * (w + i))) << 32;
    const uint64_t hi = get32(p + 4 * (2 * w + i)) | static_cast<uint64_t>(get32(p + 4 * (3 * w + i))) << 32;
    return {{lo & k0F, hi & k0F, (lo >> 4) & k0F, (hi >> 4) & k0F}};
  } else {
    l = h = 0;
    for (std::size_t c = 0; c < 4; ++c) {
      const uint64_t word = get32(p + 4 * (c * w + i));
      l |= (word & 0xFFFF) << 16 * c;
      h |= (word >> 16) << 16 * c;
    }
    return {{l & k0F, (l >> 4) & k0F, h & k0F, (h >> 4) & k0F}};
  }
}

// Q5_K's word of fifth bits (x.v holding 0 or 1 per value): bit l of byte m
// = the bit of lane l's value #m (Q4 lanes), i.e. the word is the sum of lane
// l's four bits (bytes 2l, 2l + 1 of v0-v1, then of v2-v3) shifted by l.
void put_fifth(uint8_t* p, std::size_t i, const Values& x) {
  uint32_t word = 0;
  for (int l = 0; l < 8; ++l) {
    const uint64_t a = x.v[l / 4], b = x.v[2 + l / 4];
    const int s = 16 * (l % 4);
    word |= (static_cast<uint32_t>((a >> s) & 0xFFFF) | static_cast<uint32_t>((b >> s) & 0xFFFF) << 16) << l;
  }
  put32(p + 4 * i, word);
}
Values get_fifth(const uint8_t* p, std::size_t i) {
  const uint32_t word = get32(p + 4 * i);
  Values x{};
  for (int l = 0; l < 8; ++l) {
    const uint64_t bits = (word >> l) & 0x01010101u;
    const int s = 16 * (l % 4);
    x.v[l / 4] |= (bits & 0xFFFF) << s;
    x.v[2 + l / 4] |= (bits >> 16) << s;
  }
  return x;
}

// Q6_K's two words of high bits (x.v holding 0-3 per value): word h (lanes
// 4h .. 4h + 3, values 16h .. 16h + 15), byte m, bits 2c, 2c + 1 = value
// 16h + 4c + m.
void put_top(uint8_t* p, std::size_t w, std::size_t i, const Values& x) {
  for (std::size_t h = 0; h < 2; ++h) {
    const uint64_t a = x.v[2 * h], b = x.v[2 * h + 1];
    const uint32_t word = static_cast<uint32_t>(a) | static_cast<uint32_t>(a >> 32) << 2 |
                          static_cast<uint32_t>(b) << 4 | static_cast<uint32_t>(b >> 32) << 6;
    put32(p + 4 * (h * w + i), word);
  }
}
Values get_top(const uint8_t* p, std::size_t w, std::size_t i) {
  Values x{};
  for (std::size_t h = 0; h < 2; ++h) {
    const uint32_t word = get32(p + 4 * (h * w + i));
    x.v[2 * h] = (word & 0x03030303u) | static_cast<uint64_t>((word >> 2) & 0x03030303u) << 32;
    x.v[2 * h + 1] = ((word >> 4) & 0x03030303u) | static_cast<uint64_t>((word >> 6) & 0x03030303u) << 32;
  }
  return x;
}

// The 32 bytes at q, each shifted right by `shift` and masked.
Values field(const uint8_t* q, int shift, uint64_t mask) {
  return {{(get64(q) >> shift) & mask, (get64(q + 8) >> shift) & mask, (get64(q + 16) >> shift) & mask,
           (get64(q + 24) >> shift) & mask}};
}
// Adds x << shift into the 32 bytes at q.
void add_field(uint8_t* q, const Values& x, int shift) {
  for (int j = 0; j < 4; ++j) put64(q + 8 * j, get64(q + 8 * j) | x.v[j] << shift);
}

// One row's block (stored at s) to and from its place in a block of the
// tile (at t, w rows): Pack writes t from s, otherwise s from t.
template <bool Pack>
void q8_0_block(uint8_t* s, uint8_t* t, std::size_t w, std::size_t i) {
  // Word l: bytes 2l, 2l + 1 and 16 + 2l, 17 + 2l of the block's values.
  uint8_t* words = t + 2 * w;
  if constexpr (Pack) {
    put_u16(t, i, s);
    for (std::size_t l = 0; l < 8; ++l) {
      uint16_t a, b;
      std::memcpy(&a, s + 2 + 2 * l, 2);
      std::memcpy(&b, s + 18 + 2 * l, 2);
      put32(words + 4 * (l * w + i), a | static_cast<uint32_t>(b) << 16);
    }
  } else {
    get_u16(t, i, s);
    for (std::size_t l = 0; l < 8; ++l) {
      const uint32_t word = get32(words + 4 * (l * w + i));
      const uint16_t a = static_cast<uint16_t>(word), b = static_cast<uint16_t>(word >> 16);
      std::memcpy(s + 2 + 2 * l, &a, 2);
      std::memcpy(s + 18 + 2 * l, &b, 2);
    }
  }
}

// Q4_0: values 0-15 the low nibbles of the 16 quant bytes, 16-31 the high.
template <bool Pack>
void q4_0_block(uint8_t* s, uint8_t* t, std::size_t w, std::size_t i) {
  if constexpr (Pack) {
    put_u16(t, i, s);
    const uint64_t a = get64(s + 2), b = get64(s + 10);
    put_nibbles<false>(t + 2 * w, w, i, {{a & k0F, b & k0F, (a >> 4) & k0F, (b >> 4) & k0F}});
  } else {
    get_u16(t, i, s);
    const Values x = get_nibbles<false>(t + 2 * w, w, i);
    put64(s + 2, x.v[0] | x.v[2] << 4);
    put64(s + 10, x.v[1] | x.v[3] << 4);
  }
}

// Q4_K (Five false) and Q5_K: d, dmin, the packed scales as planes, then
// per sub-block k its nibble words (and Q5_K's word of fifth bits). Value x
// of sub-block k: nibble (qs[32 (k / 2) + x] >> 4 (k % 2)) & 15, fifth bit
// (qh[x] >> k) & 1.
template <bool Pack, bool Five>
void qk_block(uint8_t* s, uint8_t* t, std::size_t w, std::size_t i) {
  constexpr std::size_t kSub = Five ? 20 : 16;  // bytes per row and sub-block
  uint8_t* qh = s + 16;
  uint8_t* qs = s + (Five ? 48 : 16);
  if constexpr (Pack) {
    put_u16(t, i, s);
    put_u16(t + 2 * w, i, s + 2);
    for (std::size_t b = 0; b < 12; ++b) t[4 * w + b * w + i] = s[4 + b];
  } else {
    get_u16(t, i, s);
    get_u16(t + 2 * w, i, s + 2);
    for (std::size_t b = 0; b < 12; ++b) s[4 + b] = t[4 * w + b * w + i];
    std::memset(s + 16, 0, Five ? 160 : 128);
  }
  for (int k = 0; k < 8; ++k) {
    uint8_t* sub = t + 16 * w + static_cast<std::size_t>(k) * kSub * w;
    uint8_t* q = qs + 32 * (k / 2);
    const int shift = 4 * (k % 2);
    if constexpr (Pack) {
      put_nibbles<false>(sub, w, i, field(q, shift, k0F));
      if constexpr (Five) put_fifth(sub + 16 * w, i, field(qh, k, k01));
    } else {
      add_field(q, get_nibbles<false>(sub, w, i), shift);
      if constexpr (Five) add_field(qh, get_fifth(sub + 16 * w, i), k);
    }
  }
}

// Q6_K: d, the 16 scales as planes, then per sub-block of 32 values the
// nibble words of the low four bits and the two words of the high two.
// Value x of sub-block 4h + k: low bits (ql[64h + 32(k % 2) + x] >> 4(k / 2))
// & 15, high bits (qh[32h + x] >> 2k) & 3.
template <bool Pack>
void q6_k_block(uint8_t* s, uint8_t* t, std::size_t w, std::size_t i) {
  if constexpr (Pack) {
    put_u16(t, i, s + 208);
    for (std::size_t g = 0; g < 16; ++g) t[2 * w + g * w + i] = s[192 + g];
  } else {
    get_u16(t, i, s + 208);
    for (std::size_t g = 0; g < 16; ++g) s[192 + g] = t[2 * w + g * w + i];
    std::memset(s, 0, 192);
  }
  for (int sub = 0; sub < 8; ++sub) {
    const int h = sub / 4, k = sub % 4;
    uint8_t* p = t + 18 * w + static_cast<std::size_t>(sub) * 24 * w;
    uint8_t* lo = s + 64 * h + 32 * (k % 2);
    uint8_t* hi = s + 128 + 32 * h;
    if constexpr (Pack) {
      put_nibbles<true>(p, w, i, field(lo, 4 * (k / 2), k0F));
      put_top(p + 16 * w, w, i, field(hi, 2 * k, k03));
    } else {
      add_field(lo, get_nibbles<true>(p, w, i), 4 * (k / 2));
      add_field(hi, get_top(p + 16 * w, w, i), 2 * k);
    }
  }
}

// Rows [r0, r0 + w) of a matrix as stored (rows rb bytes apart at `stored`)
// to and from the tile at `tile`.
template <bool Pack, void (*Block)(uint8_t*, uint8_t*, std::size_t, std::size_t)>
void walk_tile(uint8_t* stored, std::size_t rb, uint8_t* tile, std::size_t w, std::size_t blocks, std::size_t bb) {
  for (std::size_t j = 0; j < blocks; ++j)
    for (std::size_t i = 0; i < w; ++i) Block(stored + i * rb + j * bb, tile + j * bb * w, w, i);
}
template <bool Pack>
void walk_tile(GgmlType type, uint8_t* stored, std::size_t rb, uint8_t* tile, std::size_t w, std::size_t blocks) {
  const std::size_t bb = ggml_block_bytes(type);
  switch (type) {
    case GgmlType::Q8_0: return walk_tile<Pack, &q8_0_block<Pack>>(stored, rb, tile, w, blocks, bb);
    case GgmlType::Q4_0: return walk_tile<Pack, &q4_0_block<Pack>>(stored, rb, tile, w, blocks, bb);
    case GgmlType::Q4_K: return walk_tile<Pack, &qk_block<Pack, false>>(stored, rb, tile, w, blocks, bb);
    case GgmlType::Q5_K: return walk_tile<Pack, &qk_block<Pack, true>>(stored, rb, tile, w, blocks, bb);
    case GgmlType::Q6_K: return walk_tile<Pack, &q6_k_block<Pack>>(stored, rb, tile, w, blocks, bb);
    default: internal_error(fmt::format("{} has no tiles", ggml_type_name(type)));
  }
}

}  // namespace

bool has_tiles(GgmlType t) {
  return t == GgmlType::Q8_0 || t == GgmlType::Q4_0 || t == GgmlType::Q4_K || t == GgmlType::Q5_K ||
         t == GgmlType::Q6_K;
}

std::size_t row_bytes(GgmlType t, std::size_t k) { return k / ggml_block_elems(t) * ggml_block_bytes(t); }

void repack(GgmlType t, const StoredMatrix& src, std::span<uint8_t> dst) {
  const std::size_t rb = row_bytes(t, src.k), blocks = src.k / ggml_block_elems(t);
  TALVEK_CHECK_EQ(src.codes.size(), src.n * rb);
  TALVEK_CHECK_EQ(dst.size(), src.n * rb);
  auto* stored = const_cast<uint8_t*>(src.codes.data());  // only read: walk_tile<true> writes the tile
  for (std::size_t r0 = 0; r0 < src.n; r0 += R) {
    const std::size_t w = src.n - r0 < R ? src.n - r0 : R;
    walk_tile<true>(t, stored + r0 * rb, rb, dst.data() + r0 * rb, w, blocks);
  }
}

void unpack(GgmlType t, const PackedMatrix& m, StoredMatrixOut out) {
  const std::size_t rb = row_bytes(t, m.k);
  TALVEK_CHECK_EQ(out.codes.size(), m.n * rb);
  TALVEK_CHECK_EQ(m.bytes.size(), m.n * rb);
  for (std::size_t tile = 0; tile < m.tiles(); ++tile) unpack_tile(m, tile, out.codes.data() + tile * R * rb);
}

void unpack_tile(const PackedMatrix& m, std::size_t tile, uint8_t* rows) {
  const GgmlType t = *m.form->ggml;
  const std::size_t rb = m.output_bytes, w = m.tile_width(tile);
  auto* packed = const_cast<uint8_t*>(m.bytes.data() + m.tile_start(tile) * rb);  // only read
  walk_tile<false>(t, rows, rb, packed, w, m.k / ggml_block_elems(t));
}

namespace ref {

namespace {
using RefFn = void (*)(const GgmlMatrix&, const BlockActivation&, float*);
RefFn ref_of(GgmlType t) {
  switch (t) {
    case GgmlType::Q8_0: return &talvek::ref::matvec_q8_0;
    case GgmlType::Q4_0: return &talvek::ref::matvec_q4_0;
    case GgmlType::Q4_K: return &talvek::ref::matvec_q4_k;
    case GgmlType::Q5_K: return &talvek::ref::matvec_q5_k;
    case GgmlType::Q6_K: return &talvek::ref::matvec_q6_k;
    default: internal_error(fmt::format("{} has no tiles", ggml_type_name(t)));
  }
}

void tiles(const PackedMatrix& w, const QAct& x, TileRange range, float* out, std::size_t ldo) {
  for (std::size_t t = range.first; t < range.last; ++t)
    tile(w, x, t, out + (t - range.first) * R, ldo);
}
}  // namespace

void tile(const PackedMatrix& w, const QAct& x, std::size_t t, float* out, std::size_t ldo) {
  const GgmlType type = *w.form->ggml;
  const std::size_t wt = w.tile_width(t), kb = w.k / 32;
  ThreadBuffer<8, uint8_t> rows(wt * w.output_bytes);
  unpack_tile(w, t, rows.data());
  const GgmlMatrix m{type, {rows.data(), wt * w.output_bytes}, wt, w.k};
  const RefFn f = ref_of(type);
  for (std::size_t tok = 0; tok < x.tokens; ++tok)
    f(m, {x.values.subspan(tok * w.k, w.k), x.scales.subspan(tok * kb, kb), x.sums.subspan(tok * kb, kb)},
      out + tok * ldo);
}

const Kernels kTiles{.q8_0 = &tiles, .q4_0 = &tiles, .q4_k = &tiles, .q5_k = &tiles, .q6_k = &tiles};

}  // namespace ref

namespace {

const KernelTable<Kernels> kTable("ggml_tiles", {
                                                    {Isa::Scalar, ref::kTiles},
                                                    {Isa::Avx2, avx2::kGgmlTiles},
                                                    {Isa::Avx512, avx512::kGgmlTiles},
                                                    {Isa::Avx512Vnni, avx512vnni::kGgmlTiles},
                                                });

TilesFn body(const Kernels& k, GgmlType t) {
  switch (t) {
    case GgmlType::Q8_0: return k.q8_0;
    case GgmlType::Q4_0: return k.q4_0;
    case GgmlType::Q4_K: return k.q4_k;
    case GgmlType::Q5_K: return k.q5_k;
    case GgmlType::Q6_K: return k.q6_k;
    default: internal_error(fmt::format("{} has no tiles", ggml_type_name(t)));
  }
}

}  // namespace

const KernelTable<Kernels>& kernels() { return kTable; }

void matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  TALVEK_CHECK(w.form != nullptr && w.form->ggml && has_tiles(*w.form->ggml), "not a GGML matrix in tiles");
  const GgmlType t = *w.form->ggml;
  const std::size_t k = w.k, kb = k / 32, n = x.tokens;
  TALVEK_CHECK_EQ(w.tile_outputs, R);
  TALVEK_CHECK_EQ(w.output_bytes, row_bytes(t, k));
  TALVEK_CHECK_EQ(w.bytes.size(), w.n * w.output_bytes);
  TALVEK_CHECK(n == 0 || k <= SIZE_MAX / n, "sizes overflow: {} tokens x {} inputs", n, k);
  TALVEK_CHECK_EQ(x.values.size(), n * k);
  TALVEK_CHECK_EQ(x.scales.size(), n * kb);
  TALVEK_CHECK_EQ(x.sums.size(), n * kb);
  TALVEK_CHECK(tiles.first <= tiles.last && tiles.last <= w.tiles(), "tiles [{}, {}) of a matrix of {}", tiles.first,
               tiles.last, w.tiles());
  if (n == 0 || tiles.count() == 0) return;
  const std::size_t outputs = std::min(tiles.last * R, w.n) - tiles.first * R;
  TALVEK_CHECK(n == 1 || ldo >= outputs, "tokens' outputs {} apart, {} outputs each", ldo, outputs);
  body(kTable.get(), t)(w, x, tiles, out, ldo);
}

}  // namespace talvek::ggml_tiles
