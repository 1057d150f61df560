// The loops of the GGML tile kernels (ggml_tiles.hpp), written once over a
// level's vector traits V, whose 32-bit lanes are rows of a tile:
//   V::I, V::F, V::kRows, V::kBytes   integer and float vectors of kRows lanes
//   V::load(p), V::store(p, v)        kRows words (kBytes bytes)
//   V::f16(p), V::u8f(p), V::s8f(p)   kRows f16 / unsigned / signed bytes as floats
//   V::bcastf(x), V::zerof(), V::add, V::sub, V::mul, V::fma, V::cvt, V::storef
//   V::and8(v, m), V::or_(a, b), V::srl16<n>(v)   bytewise mask, or, 16-bit shift
//   V::lo_nibbles(p), V::hi_nibbles(p)            each byte's nibbles
//   V::with_bits<S>(w, h, m)   w | ((h shifted left by S, right by -S) & m per byte)
//   V::isum<K>(w, act, l)      per row, the exact sum of the products of lane
//                              l's four values (the bytes of w, of kind K) and
//                              the activation's (act, as prep laid it out)
//   V::prep<L, K>(x, blocks, act)   a token's lane words (LaneAct a, b, c)
// Per row and block, lanes += float(isum) x factor (fused), the corrections
// added one by one, out = lane sum - corr: the reference's steps (gguf_matvec.hpp)
// on 16 (or 8) rows at once, so every row gets its bits. A level whose
// vectors hold 8 rows runs the 16 rows of a tile as two groups, each over the
// whole tile. Included only by the levels' files (internal linkage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/ggml_tiles.hpp"
#include "kernels/stream_params.hpp"
#include "kernels/thread_buffer.hpp"

namespace talvek::gtiles {
namespace {

using ggml_tiles::LaneAct;
using ggml_tiles::LaneOrder;
using ggml_tiles::Weights;
constexpr std::size_t W = kGgmlTileRows;

// The lane accumulators and the correction of V::kRows rows.
template <class V>
struct Sums {
  typename V::F lane[8], corr;
  Sums() {
    for (auto& l : lane) l = V::zerof();
    corr = V::zerof();
  }
  template <Weights K>
  [[gnu::always_inline]] void add(int l, typename V::I w, const LaneAct& a, typename V::F fac) {
    lane[l] = V::fma(V::cvt(V::template isum<K>(w, a, l)), fac, lane[l]);
  }
  // ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)) - corr
  [[gnu::always_inline]] void finish(float* out) const {
    const auto t0 = V::add(lane[0], lane[4]), t1 = V::add(lane[1], lane[5]);
    const auto t2 = V::add(lane[2], lane[6]), t3 = V::add(lane[3], lane[7]);
    V::storef(out, V::sub(V::add(V::add(t0, t2), V::add(t1, t3)), corr));
  }
};

template <class F>
[[gnu::always_inline]] inline void for_each_word(F&& f) {
  [&]<int... C>(std::integer_sequence<int, C...>) { (f(std::integral_constant<int, C>{}), ...); }
  (std::make_integer_sequence<int, 4>{});
}

// The four nibble words of a sub-block (the kRows rows' words at `words`):
// lane c from the low nibbles, lane c + 4 from the high ones; Five adds the
// fifth bits (Q5_K's word at `high`), Six the high two bits (Q6_K's words at
// `high`, 4 W bytes apart).
enum class High { None, Five, Six };
template <class V, Weights K, High H>
[[gnu::always_inline]] inline void nibble_words(const uint8_t* words, const uint8_t* high, const LaneAct& a,
                                                typename V::F fac_lo, typename V::F fac_hi, Sums<V>& s) {
  typename V::I h0{}, h1{};
  if constexpr (H != High::None) h0 = V::load(high);
  if constexpr (H == High::Six) h1 = V::load(high + 4 * W);
  for_each_word([&](auto cc) {
    constexpr int c = decltype(cc)::value;
    const auto p = V::load(words + 4 * W * c);
    auto lo = V::lo_nibbles(p), hi = V::hi_nibbles(p);
    if constexpr (H == High::Five) {  // bit c (lane c) and bit c + 4 (lane c + 4) of each byte to bit 4
      lo = V::template with_bits<4 - c>(lo, h0, 0x10);
      hi = V::template with_bits<-c>(hi, h0, 0x10);
    } else if constexpr (H == High::Six) {  // bits 2c, 2c + 1 to bits 4, 5
      lo = V::template with_bits<4 - 2 * c>(lo, h0, 0x30);
      hi = V::template with_bits<4 - 2 * c>(hi, h1, 0x30);
    }
    s.template add<K>(c, lo, a, fac_lo);
    s.template add<K>(c + 4, hi, a, fac_hi);
  });
}

// The 6-bit scales and mins of a K super-block's 16 rows, from the 12 planes
// at `planes` (k_scale_min, bytewise): out[16 k + r] = sc_k, out[128 + 16 k +
// r] = m_k of row r.
template <class V>
[[gnu::always_inline]] inline void k_scales(const uint8_t* planes, uint8_t* out) {
  for (std::size_t o = 0; o < 64; o += V::kBytes) {
    const auto a = V::load(planes + o), b = V::load(planes + 64 + o), c = V::load(planes + 128 + o);
    V::store(out + o, V::and8(a, 63));
    V::store(out + 64 + o, V::or_(V::and8(c, 15), V::and8(V::template srl16<2>(a), 0x30)));
    V::store(out + 128 + o, V::and8(b, 63));
    V::store(out + 192 + o, V::or_(V::and8(V::template srl16<4>(c), 15), V::and8(V::template srl16<2>(b), 0x30)));
  }
}

// Rows r0 .. r0 + kRows - 1 of a whole tile, one token: out[r0 ..]. With a
// request distance, the first group of rows requests the lines `ahead` bytes
// past each part it reads, further on in the same run.
struct Token {
  const LaneAct* act;
  std::size_t ahead;
};

[[gnu::always_inline]] inline void request(const uint8_t* p, std::size_t bytes, std::size_t ahead) {
  if (ahead == 0) return;
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + ahead + off, 0, 2);
}

template <class V>
void q8_0_rows(const uint8_t* tile, std::size_t r0, std::size_t blocks, Token x, float* out) {
  Sums<V> s;
  for (std::size_t j = 0; j < blocks; ++j) {
    const uint8_t* b = tile + j * 34 * W;
    if (r0 == 0) request(b, 34 * W, x.ahead);
    const auto fac = V::mul(V::f16(b + 2 * r0), V::bcastf(x.act[j].s));
    const uint8_t* words = b + 2 * W + 4 * r0;
    for (int l = 0; l < 8; ++l) s.template add<Weights::Signed>(l, V::load(words + 4 * W * l), x.act[j], fac);
  }
  s.finish(out + r0);
}

template <class V>
void q4_0_rows(const uint8_t* tile, std::size_t r0, std::size_t blocks, Token x, float* out) {
  Sums<V> s;
  for (std::size_t j = 0; j < blocks; ++j) {
    const uint8_t* b = tile + j * 18 * W;
    if (r0 == 0) request(b, 18 * W, x.ahead);
    const LaneAct& a = x.act[j];
    const auto d = V::f16(b + 2 * r0);
    const auto fac = V::mul(d, V::bcastf(a.s));
    // ((d x 8) x s) x S: d x (8 s) is the same product, rounded once.
    s.corr = V::add(s.corr, V::mul(V::mul(d, V::bcastf(a.s8)), V::bcastf(a.big_s)));
    nibble_words<V, Weights::Unsigned, High::None>(b + 2 * W + 4 * r0, nullptr, x.act[j], fac, fac, s);
  }
  s.finish(out + r0);
}

// Q4_K (Five false) and Q5_K.
template <class V, bool Five>
void qk_rows(const uint8_t* tile, std::size_t r0, std::size_t supers, Token x, float* out) {
  constexpr std::size_t kSub = Five ? 20 : 16, kSuper = Five ? 176 : 144;
  Sums<V> s;
  alignas(64) uint8_t scm[256];
  for (std::size_t sb = 0; sb < supers; ++sb) {
    const uint8_t* b = tile + sb * kSuper * W;
    const auto d = V::f16(b + 2 * r0), dmin = V::f16(b + 2 * W + 2 * r0);
    k_scales<V>(b + 4 * W, scm);
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t j = 8 * sb + k;
      const auto sj = V::bcastf(x.act[j].s);
      const auto fac = V::mul(V::mul(d, V::u8f(scm + 16 * k + r0)), sj);
      s.corr = V::add(s.corr, V::mul(V::mul(V::mul(dmin, V::u8f(scm + 128 + 16 * k + r0)), sj),
                                     V::bcastf(x.act[j].big_s)));
      const uint8_t* sub = b + 16 * W + k * kSub * W;
      if (r0 == 0) request(k == 0 ? b : sub, k == 0 ? (16 + kSub) * W : kSub * W, x.ahead);
      nibble_words<V, Weights::Unsigned, Five ? High::Five : High::None>(sub + 4 * r0, sub + 16 * W + 4 * r0, x.act[j],
                                                                          fac, fac, s);
    }
  }
  s.finish(out + r0);
}

template <class V>
void q6_k_rows(const uint8_t* tile, std::size_t r0, std::size_t supers, Token x, float* out) {
  Sums<V> s;
  for (std::size_t sb = 0; sb < supers; ++sb) {
    const uint8_t* b = tile + sb * 210 * W;
    const auto d = V::f16(b + 2 * r0);
    const uint8_t* scales = b + 2 * W + r0;
    for (std::size_t q = 0; q < 8; ++q) {
      const std::size_t j = 8 * sb + q;
      const auto sj = V::bcastf(x.act[j].s);
      const auto f0 = V::mul(V::mul(d, V::s8f(scales + 2 * q * W)), sj);
      const auto f1 = V::mul(V::mul(d, V::s8f(scales + (2 * q + 1) * W)), sj);
      const uint8_t* sub = b + 18 * W + q * 24 * W;
      if (r0 == 0) request(q == 0 ? b : sub, q == 0 ? 42 * W : 24 * W, x.ahead);
      nibble_words<V, Weights::Offset32, High::Six>(sub + 4 * r0, sub + 16 * W + 4 * r0, x.act[j], f0, f1, s);
    }
  }
  s.finish(out + r0);
}

template <GgmlType T>
struct TypeOf;
template <>
struct TypeOf<GgmlType::Q8_0> {
  static constexpr LaneOrder kLanes = LaneOrder::Q4;
  static constexpr Weights kWeights = Weights::Signed;
  template <class V> static constexpr auto rows = &q8_0_rows<V>;
};
template <>
struct TypeOf<GgmlType::Q4_0> {
  static constexpr LaneOrder kLanes = LaneOrder::Q4;
  static constexpr Weights kWeights = Weights::Unsigned;
  template <class V> static constexpr auto rows = &q4_0_rows<V>;
};
template <>
struct TypeOf<GgmlType::Q4_K> {
  static constexpr LaneOrder kLanes = LaneOrder::Q4;
  static constexpr Weights kWeights = Weights::Unsigned;
  template <class V> static constexpr auto rows = &qk_rows<V, false>;
};
template <>
struct TypeOf<GgmlType::Q5_K> {
  static constexpr LaneOrder kLanes = LaneOrder::Q4;
  static constexpr Weights kWeights = Weights::Unsigned;
  template <class V> static constexpr auto rows = &qk_rows<V, true>;
};
template <>
struct TypeOf<GgmlType::Q6_K> {
  static constexpr LaneOrder kLanes = LaneOrder::Q6;
  static constexpr Weights kWeights = Weights::Offset32;
  template <class V> static constexpr auto rows = &q6_k_rows<V>;
};

// Every token's activation laid out once; then tile by tile, each token over
// the tile while it is in the core's caches (the matrix is read from memory
// once per call). A partial last tile goes through the reference.
template <class V, GgmlType T>
void tiles(const PackedMatrix& w, const QAct& x, TileRange range, float* out, std::size_t ldo) {
  using Type = TypeOf<T>;
  const std::size_t k = w.k, kb = k / 32, blocks = k / ggml_block_elems(T), tile_bytes = W * w.output_bytes;
  const std::size_t ahead = stream_params().gguf_ahead;
  ThreadBuffer<9, LaneAct> act(x.tokens * kb);
  for (std::size_t t = 0; t < x.tokens; ++t) {
    LaneAct* a = act.data() + t * kb;
    V::template prep<Type::kLanes, Type::kWeights>(x.values.data() + t * k, kb, a);
    for (std::size_t j = 0; j < kb; ++j) {
      a[j].s = x.scales[t * kb + j];
      a[j].s8 = a[j].s * 8.0f;
      a[j].big_s = static_cast<float>(x.sums[t * kb + j]);
    }
  }
  for (std::size_t tile = range.first; tile < range.last; ++tile) {
    float* o = out + (tile - range.first) * W;
    if (w.tile_width(tile) < W) {
      ggml_tiles::ref::tile(w, x, tile, o, ldo);
      continue;
    }
    const uint8_t* p = w.bytes.data() + tile * tile_bytes;
    for (std::size_t t = 0; t < x.tokens; ++t) {
      const Token tok{act.data() + t * kb, t == 0 ? ahead : 0};
      for (std::size_t r0 = 0; r0 < W; r0 += V::kRows) Type::template rows<V>(p, r0, blocks, tok, o + t * ldo);
    }
  }
}

template <class V>
constexpr ggml_tiles::Kernels kernels_of() {
  return {.q8_0 = &tiles<V, GgmlType::Q8_0>,
          .q4_0 = &tiles<V, GgmlType::Q4_0>,
          .q4_k = &tiles<V, GgmlType::Q4_K>,
          .q5_k = &tiles<V, GgmlType::Q5_K>,
          .q6_k = &tiles<V, GgmlType::Q6_K>};
}

}  // namespace
}  // namespace talvek::gtiles
