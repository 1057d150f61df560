// The loops of the batched tile kernels (batched_tiles.hpp), written once over
// a level's vector traits R (matvec_traits_*.hpp):
//   R::V, R::kLanes          an integer vector and its 32-bit lanes (columns)
//   R::zero(), R::bcast(x), R::load(p), R::store(p, v)
//   R::nibbles(words, q)     the 16-bit scheme's pairs (n_i, n_i+4) of a
//                            register of INT4 words, i = 0..3; R::nibble(words,
//                            i) one of them
//   R::widen_pairs(bytes)    kLanes columns of an INT8 pair row as int16 pairs
//   R::dot(acc, a, b)        acc + the pairwise 16-bit products, in place
//   R::widen_scales(bf16, sw)  kLanes BF16 scales widened to f32
//   R::fold(out, sums, off, sw, sa)
//                            out = fma(float(sums - off), sw * sa, out)
//   R::kSweepInt4, R::kSweepInt8, R::kPanel
//                            the register blocks (RegisterBlock)
// and the activations of every token as pairs of int16, one 32-bit word per
// pair row: INT4 the prepared mm::int4_pairs (pair row 4 r + i: the pair i of
// run r), INT8 the values of positions 2 p and 2 p + 1 as they lie. The INT4
// sums are of the raw nibbles; the -8 comes back through the group's
// activation sum (`off`), as in the one-token kernels.
//
// Every token's group step is the one-token kernel's (zeroed output, then per
// group one f32 scale product and one fused multiply-add, in group order; the
// columns past the matrix's last whole block of 8 in scalar code, unfused), so
// each token keeps its bits. Included only by the files of the levels
// (internal linkage: each copy is compiled with its own level's flags).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/batched_tiles.hpp"
#include "kernels/cpu_tiles.hpp"
#include "kernels/matmul_common.hpp"
#include "kernels/matvec_tiles_body.hpp"
#include "kernels/stream_params.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek::tilebody {
namespace {

// Calls f(std::integral_constant<int, TB>) for 1 <= tb <= Max.
template <int Max, class F>
[[gnu::always_inline]] inline void with_tokens(std::size_t tb, F&& f) {
  if constexpr (Max > 1) {
    if (tb < static_cast<std::size_t>(Max)) return with_tokens<Max - 1>(tb, f);
  }
  f(std::integral_constant<int, Max>{});
}

// Blocks of at most `max` tokens, as even as possible (7 tokens at most 6 a
// block: 4 and 3, not 6 and 1), so that every block reuses each register of
// weights about as often.
struct TokenBlocks {
  std::size_t left_tokens, left_blocks;
  TokenBlocks(std::size_t tokens, std::size_t max) : left_tokens(tokens), left_blocks((tokens + max - 1) / max) {}
  std::size_t next() {
    const std::size_t tb = (left_tokens + left_blocks - 1) / left_blocks;
    left_tokens -= tb;
    --left_blocks;
    return tb;
  }
};

// One token of a block at one group: its activation pairs of the group, its
// output at the tile's first column, its scale and INT4 offset.
struct BlockToken {
  const int16_t* act;
  float* out;
  float sa;
  int32_t off;
};

// What the bodies read of a call, per token and group.
struct Tokens {
  const TileBatch& in;
  bool int4;
  std::size_t k, gs, groups;
  std::size_t ldo;
  BlockToken at(std::size_t i, std::size_t g, float* tile_out) const {
    if (int4) {
      const std::size_t words = (k / 8) * 4;  // a token's pairs
      const int32_t* pairs = in.prep + i * words + g * (gs / 2);
      const auto* sums = reinterpret_cast<const uint32_t*>(in.prep + in.tokens * words);
      return {reinterpret_cast<const int16_t*>(pairs), tile_out + i * ldo, in.sa[i * groups + g],
              static_cast<int32_t>(8u * sums[i * groups + g])};
    }
    return {in.a + i * k + g * gs, tile_out + i * ldo, in.sa[i * groups + g], 0};
  }
};

inline bool int4_form(const PackedMatrix& w) { return w.form == cpu_form(4); }

inline void zero_tile(float* out, std::size_t ldo, std::size_t tokens, std::size_t width) {
  for (std::size_t i = 0; i < tokens; ++i)
    for (std::size_t c = 0; c < width; ++c) out[i * ldo + c] = 0.0f;
}

// What the units of a group request: row r's lines `ahead` bytes further on
// in the run when r % every == phase (ahead 0: nothing). The blocks of tokens
// take turns (block b of B the rows r % B == b, in whichever units read
// them), so that the group's requests spread over all its work, one per line
// of the run: a burst of them at once stalls the loads behind it.
struct Requests {
  std::size_t ahead, every, phase;
  [[gnu::always_inline]] inline void row(const uint8_t* p, std::size_t r, std::size_t bytes) const {
    if (ahead != 0 && (every == 1 || r % every == phase))
      for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + ahead + off, 0, 3);
  }
};

// The sweep's unit: TB tokens over U vectors of columns from `codes` (the
// unit's first column in the group's first row; rows `stride` bytes apart),
// every row of the group, then each token's group step into out + c0.
template <class R, int TB, int U>
[[gnu::always_inline]] inline void int4_unit(const uint8_t* codes, std::size_t stride, std::size_t rows,
                                             const BlockToken* tok, const float* sw, std::size_t c0,
                                             const Requests& req) {
  typename R::V acc[TB][U];
#pragma GCC unroll 8
  for (int t = 0; t < TB; ++t)
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) acc[t][u] = R::zero();
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* p = codes + r * stride;
    req.row(p, r, 4 * R::kLanes * U);
    // One pair of nibbles at a time: U registers of them live beside the
    // words, not 4 U, which leaves room for more tokens.
    typename R::V words[U];
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) words[u] = R::load(p + 4 * R::kLanes * u);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      typename R::V q[U];
#pragma GCC unroll 8
      for (int u = 0; u < U; ++u) q[u] = R::nibble(words[u], i);
#pragma GCC unroll 8
      for (int t = 0; t < TB; ++t) {
        const typename R::V b = R::bcast(mm::load_i32(tok[t].act + 2 * (4 * r + static_cast<std::size_t>(i))));
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) acc[t][u] = R::dot(acc[t][u], q[u], b);
      }
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < TB; ++t)
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u)
      R::fold(tok[t].out + c0 + u * R::kLanes, acc[t][u], tok[t].off, sw + c0 + u * R::kLanes, tok[t].sa);
}

template <class R, int TB, int U>
[[gnu::always_inline]] inline void int8_unit(const uint8_t* codes, std::size_t stride, std::size_t pairs,
                                             const BlockToken* tok, const float* sw, std::size_t c0,
                                             const Requests& req) {
  typename R::V acc[TB][U];
#pragma GCC unroll 8
  for (int t = 0; t < TB; ++t)
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) acc[t][u] = R::zero();
  for (std::size_t p = 0; p < pairs; ++p) {
    const uint8_t* row = codes + p * stride;
    req.row(row, p, 2 * R::kLanes * U);
    typename R::V wv[U];
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) wv[u] = R::widen_pairs(row + 2 * R::kLanes * u);
#pragma GCC unroll 8
    for (int t = 0; t < TB; ++t) {
      const typename R::V b = R::bcast(mm::load_i32(tok[t].act + 2 * p));
#pragma GCC unroll 8
      for (int u = 0; u < U; ++u) acc[t][u] = R::dot(acc[t][u], wv[u], b);
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < TB; ++t)
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u)
      R::fold(tok[t].out + c0 + u * R::kLanes, acc[t][u], tok[t].off, sw + c0 + u * R::kLanes, tok[t].sa);
}

// The sweep over a range of tiles: per tile and group, every block of tokens
// over units of the block's vectors, then single vectors, then (per token)
// the scalar columns past the last whole vector of fused columns. The first
// block reads the group from memory, the others reread it from L1; all of
// them request what lies `matmul_ahead` bytes further on (Requests).
template <class R>
void sweep(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo) {
  const bool int4 = int4_form(w);
  const std::size_t gs = w.group_size, k = w.k, groups = k / gs, n_tok = in.tokens;
  const std::size_t rows = int4 ? gs / 8 : gs / 2, row_bytes = int4 ? 4 : 2;
  const std::size_t ahead = stream_params().matmul_ahead;
  const Tokens toks{in, int4, k, gs, groups, ldo};
  // One group of one tile at either width (Int4: rows of 8 positions, INT8:
  // pair rows).
  const auto group_step = [&](auto int4_width, const uint8_t* group, std::size_t stride, std::size_t vec_cols,
                              std::size_t g, float* o) {
    constexpr bool kInt4 = decltype(int4_width)::value;
    // Plain ints: GCC 12 fails on a constant of class type used in the
    // lambdas below.
    constexpr int kTokens = kInt4 ? R::kSweepInt4.tokens : R::kSweepInt8.tokens;
    constexpr int kVectors = kInt4 ? R::kSweepInt4.vectors : R::kSweepInt8.vectors;
    constexpr std::size_t kUnit = static_cast<std::size_t>(kVectors) * R::kLanes;
    const auto* scales = reinterpret_cast<const uint16_t*>(group + rows * stride);
    alignas(64) float sw[kTileColumns];
    for (std::size_t c = 0; c < vec_cols; c += R::kLanes) R::widen_scales(scales + c, sw + c);
    TokenBlocks blocks(n_tok, kTokens);
    const std::size_t n_blocks = blocks.left_blocks;
    for (std::size_t t0 = 0, tb = 0, b = 0; t0 < n_tok; t0 += tb, ++b) {
      tb = blocks.next();
      BlockToken tok[kTokens] = {};
      for (std::size_t i = 0; i < tb; ++i) tok[i] = toks.at(t0 + i, g, o);
      const Requests req{ahead, n_blocks, b};
      with_tokens<kTokens>(tb, [&](auto tokens) {
        constexpr int TB = decltype(tokens)::value;
        const auto unit = [&](std::size_t c, auto vectors) {
          constexpr int U = decltype(vectors)::value;
          if constexpr (kInt4)
            int4_unit<R, TB, U>(group + 4 * c, stride, rows, tok, sw, c, req);
          else
            int8_unit<R, TB, U>(group + 2 * c, stride, rows, tok, sw, c, req);
        };
        std::size_t c = 0;
        for (; c + kUnit <= vec_cols; c += kUnit) unit(c, std::integral_constant<int, kVectors>{});
        for (; c + R::kLanes <= vec_cols; c += R::kLanes) unit(c, std::integral_constant<int, 1>{});
      });
    }
  };
  for (std::size_t t = tiles.first; t < tiles.last; ++t) {
    const std::size_t wt = w.tile_width(t), stride = row_bytes * wt;
    float* o = out + (t - tiles.first) * kTileColumns;
    zero_tile(o, ldo, n_tok, wt);
    const std::size_t vec_cols = wt / 8 * 8 / R::kLanes * R::kLanes;
    for (std::size_t g = 0; g < groups; ++g) {
      const uint8_t* group = cpu_tiles::group_start(w, t, g);
      // A group's scales lie after its codes, but the sweep reads them first:
      // the next group's are asked for while this one runs, so that no group
      // starts on a miss ahead of the stream.
      const uint8_t* next_scales = g + 1 < groups       ? cpu_tiles::group_start(w, t, g + 1) + rows * stride
                                   : t + 1 < tiles.last ? cpu_tiles::group_start(w, t + 1, 0) +
                                                              rows * row_bytes * w.tile_width(t + 1)
                                                        : nullptr;
      if (next_scales != nullptr)
        for (std::size_t off = 0; off < 2 * kTileColumns; off += 64) __builtin_prefetch(next_scales + off, 0, 3);
      if (int4)
        group_step(std::true_type{}, group, stride, vec_cols, g, o);
      else
        group_step(std::false_type{}, group, stride, vec_cols, g, o);
    }
    if (vec_cols < wt)
      for (std::size_t i = 0; i < n_tok; ++i)
        scalar_columns(int4, w, t, in.a + i * k, in.sa + i * groups, o + i * ldo, vec_cols, wt);
  }
}

// Widens one group of a whole tile into the panel: pair row p at
// panel[p * 64 .. + 63], one 32-bit lane of two int16 weights per column
// (INT4 the nibble pairs of run p / 4, INT8 positions 2 p and 2 p + 1).
template <class R>
[[gnu::always_inline]] inline void widen_group(bool int4, const uint8_t* group, std::size_t gs, int32_t* panel) {
  if (int4) {
    for (std::size_t r = 0; r < gs / 8; ++r) {
      const uint8_t* row = group + r * 4 * kTileColumns;
      int32_t* dst = panel + 4 * r * kTileColumns;
#pragma GCC unroll 8
      for (std::size_t c = 0; c < kTileColumns; c += R::kLanes) {
        typename R::V q[4];
        R::nibbles(R::load(row + 4 * c), q);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) R::store(dst + static_cast<std::size_t>(i) * kTileColumns + c, q[i]);
      }
    }
  } else {
    for (std::size_t p = 0; p < gs / 2; ++p) {
      const uint8_t* row = group + p * 2 * kTileColumns;
#pragma GCC unroll 8
      for (std::size_t c = 0; c < kTileColumns; c += R::kLanes)
        R::store(panel + p * kTileColumns + c, R::widen_pairs(row + 2 * c));
    }
  }
}

// One block of TB tokens over the panel's vectors [u0, u0 + U): the group's
// sums in registers, then each token's group step. The sums live and die
// here, so that the compiler keeps them in registers.
template <class R, int TB, int U>
[[gnu::always_inline]] inline void panel_block(const int32_t* panel, std::size_t pairs, std::size_t u0,
                                               const BlockToken* tok, const float* sw) {
  typename R::V acc[TB][U];
#pragma GCC unroll 8
  for (int t = 0; t < TB; ++t)
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) acc[t][u] = R::zero();
  for (std::size_t p = 0; p < pairs; ++p) {
    const int32_t* row = panel + p * kTileColumns + u0 * R::kLanes;
    typename R::V wv[U];
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) wv[u] = R::load(row + u * R::kLanes);
#pragma GCC unroll 8
    for (int t = 0; t < TB; ++t) {
      const typename R::V b = R::bcast(mm::load_i32(tok[t].act + 2 * p));
#pragma GCC unroll 8
      for (int u = 0; u < U; ++u) acc[t][u] = R::dot(acc[t][u], wv[u], b);
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < TB; ++t)
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
      const std::size_t c = (u0 + static_cast<std::size_t>(u)) * R::kLanes;
      R::fold(tok[t].out + c, acc[t][u], tok[t].off, sw + c, tok[t].sa);
    }
}

// Whole tiles through the panel: per tile and group, the group widened once,
// the next group (the run's next bytes) requested meanwhile, then every block
// of tokens over the panel's vectors.
template <class R>
void panels(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo,
            int32_t* panel) {
  constexpr int kTokens = R::kPanel.tokens, kVectors = R::kPanel.vectors;
  constexpr int kVecs = static_cast<int>(kTileColumns) / R::kLanes;
  static_assert(kVecs % kVectors == 0);
  const bool int4 = int4_form(w);
  const std::size_t gs = w.group_size, k = w.k, groups = k / gs, n_tok = in.tokens, pairs = gs / 2;
  const std::size_t group_bytes = groups == 0 ? 0 : w.output_bytes / groups * kTileColumns;
  const std::size_t code_bytes = group_bytes - 2 * kTileColumns;
  const uint8_t* end = w.tile_bytes(tiles).data() + w.tile_bytes(tiles).size();
  const Tokens toks{in, int4, k, gs, groups, ldo};
  for (std::size_t t = tiles.first; t < tiles.last; ++t) {
    float* o = out + (t - tiles.first) * kTileColumns;
    zero_tile(o, ldo, n_tok, kTileColumns);
    for (std::size_t g = 0; g < groups; ++g) {
      const uint8_t* group = cpu_tiles::group_start(w, t, g);
      const auto* scales = reinterpret_cast<const uint16_t*>(group + code_bytes);
      widen_group<R>(int4, group, gs, panel);
      alignas(64) float sw[kTileColumns];
      for (std::size_t c = 0; c < kTileColumns; c += R::kLanes) R::widen_scales(scales + c, sw + c);
      const uint8_t* next = group + group_bytes;
      for (std::size_t off = 0; off < group_bytes && next + off < end; off += 64)
        __builtin_prefetch(next + off, 0, 3);
      TokenBlocks blocks(n_tok, kTokens);
      for (std::size_t t0 = 0, tb = 0; t0 < n_tok; t0 += tb) {
        tb = blocks.next();
        BlockToken tok[kTokens] = {};
        for (std::size_t i = 0; i < tb; ++i) tok[i] = toks.at(t0 + i, g, o);
        with_tokens<kTokens>(tb, [&](auto tokens) {
          constexpr int TB = decltype(tokens)::value;
          for (int u0 = 0; u0 < kVecs; u0 += kVectors)
            panel_block<R, TB, kVectors>(panel, pairs, static_cast<std::size_t>(u0), tok, sw);
        });
      }
    }
  }
}

}  // namespace
}  // namespace talvek::tilebody
