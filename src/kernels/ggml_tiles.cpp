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

// Value #m of lane l of a 32-value block.
enum class Lanes { Q4, Q6 };
constexpr int lane_value(Lanes lanes, int l, int m) {
  return lanes == Lanes::Q4 ? (m < 2 ? 2 * l + m : 14 + 2 * l + m) : 4 * l + m;
}

// The nibble words of a 32-value sub-block: word c of row i at 4 (c w + i).
void put_nibbles(uint8_t* p, std::size_t w, std::size_t i, const uint8_t* v, Lanes lanes) {
  for (int c = 0; c < 4; ++c)
    for (int m = 0; m < 4; ++m)
      p[4 * (c * w + i) + m] =
          static_cast<uint8_t>((v[lane_value(lanes, c, m)] & 15) | (v[lane_value(lanes, c + 4, m)] & 15) << 4);
}
void get_nibbles(const uint8_t* p, std::size_t w, std::size_t i, uint8_t* v, Lanes lanes) {
  for (int c = 0; c < 4; ++c)
    for (int m = 0; m < 4; ++m) {
      const uint8_t b = p[4 * (c * w + i) + m];
      v[lane_value(lanes, c, m)] = b & 15;
      v[lane_value(lanes, c + 4, m)] = b >> 4;
    }
}

// Bits [shift, shift + bits) of each of a sub-block's 32 values, as the word
// of row i at p (4 w bytes per word array): bit (bits x l' + b) of byte m,
// where lane l = l' + lanes_per_word x word, holds bit b of value #m of
// lane l. Q5_K: one word of 8 lanes x 1 bit; Q6_K: two words of 4 lanes x 2.
template <int Bits>
void put_high(uint8_t* p, std::size_t w, std::size_t i, const uint8_t* v, Lanes lanes, int shift) {
  constexpr int per_word = 8 / Bits;
  for (int word = 0; word < Bits; ++word)
    for (int m = 0; m < 4; ++m) {
      uint8_t byte = 0;
      for (int l = 0; l < per_word; ++l)
        byte |= static_cast<uint8_t>(((v[lane_value(lanes, word * per_word + l, m)] >> shift) & ((1 << Bits) - 1))
                                     << (Bits * l));
      p[4 * (word * w + i) + m] = byte;
    }
}
template <int Bits>
void get_high(const uint8_t* p, std::size_t w, std::size_t i, uint8_t* v, Lanes lanes, int shift) {
  constexpr int per_word = 8 / Bits;
  for (int word = 0; word < Bits; ++word)
    for (int m = 0; m < 4; ++m) {
      const uint8_t byte = p[4 * (word * w + i) + m];
      for (int l = 0; l < per_word; ++l)
        v[lane_value(lanes, word * per_word + l, m)] |=
            static_cast<uint8_t>(((byte >> (Bits * l)) & ((1 << Bits) - 1)) << shift);
    }
}

void put_u16(uint8_t* base, std::size_t i, const uint8_t* src) { std::memcpy(base + 2 * i, src, 2); }
void get_u16(const uint8_t* base, std::size_t i, uint8_t* dst) { std::memcpy(dst, base + 2 * i, 2); }

// One row's block (stored at s) to and from its place in a block of the
// tile (at t, w rows): Pack writes t from s, otherwise s from t.
template <bool Pack>
void q8_0_block(uint8_t* s, uint8_t* t, std::size_t w, std::size_t i) {
  if constexpr (Pack) put_u16(t, i, s); else get_u16(t, i, s);
  uint8_t* words = t + 2 * w;
  for (int l = 0; l < 8; ++l)
    for (int m = 0; m < 4; ++m) {
      uint8_t& tile_byte = words[4 * (l * w + i) + m];
      uint8_t& stored = s[2 + lane_value(Lanes::Q4, l, m)];
      if constexpr (Pack) tile_byte = stored; else stored = tile_byte;
    }
}

template <bool Pack>
void q4_0_block(uint8_t* s, uint8_t* t, std::size_t w, std::size_t i) {
  uint8_t v[32];
  if constexpr (Pack) {
    put_u16(t, i, s);
    for (int k = 0; k < 16; ++k) v[k] = s[2 + k] & 15, v[k + 16] = s[2 + k] >> 4;
    put_nibbles(t + 2 * w, w, i, v, Lanes::Q4);
  } else {
    get_u16(t, i, s);
    get_nibbles(t + 2 * w, w, i, v, Lanes::Q4);
    for (int k = 0; k < 16; ++k) s[2 + k] = static_cast<uint8_t>(v[k] | v[k + 16] << 4);
  }
}

// Q4_K (Five false) and Q5_K: d, dmin, the packed scales as planes, then
// per sub-block its nibble words (and Q5_K's word of fifth bits).
template <bool Pack, bool Five>
void qk_block(uint8_t* s, uint8_t* t, std::size_t w, std::size_t i) {
  constexpr std::size_t kSub = Five ? 20 : 16;  // bytes per row and sub-block
  const uint8_t* qh = s + 16;
  uint8_t* qs = s + (Five ? 48 : 16);
  if constexpr (Pack) {
    put_u16(t, i, s);
    put_u16(t + 2 * w, i, s + 2);
    for (int b = 0; b < 12; ++b) t[4 * w + b * w + i] = s[4 + b];
  } else {
    get_u16(t, i, s);
    get_u16(t + 2 * w, i, s + 2);
    for (int b = 0; b < 12; ++b) s[4 + b] = t[4 * w + b * w + i];
    std::memset(s + 16, 0, Five ? 160 : 128);
  }
  for (int k = 0; k < 8; ++k) {
    uint8_t* sub = t + 16 * w + k * kSub * w;
    uint8_t* q = qs + 32 * (k / 2);
    const int shift = 4 * (k % 2);
    uint8_t v[32];
    if constexpr (Pack) {
      for (int x = 0; x < 32; ++x) v[x] = (q[x] >> shift) & 15;
      put_nibbles(sub, w, i, v, Lanes::Q4);
      if constexpr (Five) {
        for (int x = 0; x < 32; ++x) v[x] = static_cast<uint8_t>(((qh[x] >> k) & 1) << 4);
        put_high<1>(sub + 16 * w, w, i, v, Lanes::Q4, 4);
      }
    } else {
      get_nibbles(sub, w, i, v, Lanes::Q4);
      for (int x = 0; x < 32; ++x) q[x] |= static_cast<uint8_t>(v[x] << shift);
      if constexpr (Five) {
        uint8_t hb[32] = {};
        get_high<1>(sub + 16 * w, w, i, hb, Lanes::Q4, 0);
        uint8_t* qh_out = s + 16;
        for (int x = 0; x < 32; ++x) qh_out[x] |= static_cast<uint8_t>(hb[x] << k);
      }
    }
  }
}

// Q6_K: d, the 16 scales as planes, then per sub-block of 32 values the
// nibble words of the low four bits and the two words of the high two.
// Value x of sub-block q = 4h + k: low bits (ql[64h + 32(k % 2) + x] >>
// 4(k / 2)) & 15, high bits (qh[32h + x] >> 2k) & 3.
template <bool Pack>
void q6_k_block(uint8_t* s, uint8_t* t, std::size_t w, std::size_t i) {
  uint8_t* ql = s;
  uint8_t* qh = s + 128;
  if constexpr (Pack) {
    put_u16(t, i, s + 208);
    for (int g = 0; g < 16; ++g) t[2 * w + g * w + i] = s[192 + g];
  } else {
    get_u16(t, i, s + 208);
    for (int g = 0; g < 16; ++g) s[192 + g] = t[2 * w + g * w + i];
    std::memset(s, 0, 192);
  }
  for (int sub = 0; sub < 8; ++sub) {
    const int h = sub / 4, k = sub % 4;
    uint8_t* p = t + 18 * w + sub * 24 * w;
    uint8_t* lo = ql + 64 * h + 32 * (k % 2);
    uint8_t* hi = qh + 32 * h;
    const int lo_shift = 4 * (k / 2), hi_shift = 2 * k;
    uint8_t v[32];
    if constexpr (Pack) {
      for (int x = 0; x < 32; ++x) v[x] = static_cast<uint8_t>(((lo[x] >> lo_shift) & 15) | ((hi[x] >> hi_shift) & 3) << 4);
      put_nibbles(p, w, i, v, Lanes::Q6);
      put_high<2>(p + 16 * w, w, i, v, Lanes::Q6, 4);
    } else {
      get_nibbles(p, w, i, v, Lanes::Q6);
      get_high<2>(p + 16 * w, w, i, v, Lanes::Q6, 4);
      for (int x = 0; x < 32; ++x) {
        lo[x] |= static_cast<uint8_t>((v[x] & 15) << lo_shift);
        hi[x] |= static_cast<uint8_t>((v[x] >> 4) << hi_shift);
      }
    }
  }
}

template <bool Pack>
void block(GgmlType type, uint8_t* s, uint8_t* t, std::size_t w, std::size_t i) {
  switch (type) {
    case GgmlType::Q8_0: return q8_0_block<Pack>(s, t, w, i);
    case GgmlType::Q4_0: return q4_0_block<Pack>(s, t, w, i);
    case GgmlType::Q4_K: return qk_block<Pack, false>(s, t, w, i);
    case GgmlType::Q5_K: return qk_block<Pack, true>(s, t, w, i);
    case GgmlType::Q6_K: return q6_k_block<Pack>(s, t, w, i);
    default: internal_error(fmt::format("{} has no tiles", ggml_type_name(type)));
  }
}

// Rows [r0, r0 + w) of a matrix as stored (rows rb bytes apart at `stored`)
// to and from the tile at `tile`.
template <bool Pack>
void walk_tile(GgmlType type, uint8_t* stored, std::size_t rb, uint8_t* tile, std::size_t w, std::size_t blocks) {
  const std::size_t bb = ggml_block_bytes(type);
  for (std::size_t j = 0; j < blocks; ++j)
    for (std::size_t i = 0; i < w; ++i) block<Pack>(type, stored + i * rb + j * bb, tile + j * bb * w, w, i);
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
