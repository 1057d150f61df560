// The loops of the one-token tile kernels (matvec_tiles.hpp), written once
// over a level's vector traits R:
//   R::V, R::kLanes          an integer vector and its 32-bit lanes (columns)
//   R::kUnits                vectors of columns kept in registers at once
//   R::Acc, R::Bcast4        the INT4 group sums of one vector of columns, and
//                            one run's activation as the INT4 step takes it
//   R::zero(), R::bcast4(act4), R::bcast(x)
//   R::int4_step(codes, b, acc)   one row of 8 positions of kLanes columns
//   R::int4_sums(acc)             the raw sums (without the -8 offset)
//   R::int8_step(pairs, b, v)     one pair of rows of kLanes columns
//   R::fold(out, sums, off, scales, sa)
//                            out = fma(float(sums - off), bf16(scales) * sa, out)
// Included only by the files of the levels (internal linkage: each copy is
// compiled with its own level's flags).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/cpu_tiles.hpp"
#include "kernels/matmul_common.hpp"
#include "kernels/matvec_tiles.hpp"
#include "kernels/stream_params.hpp"

namespace talvek::tilebody {
namespace {

// One group's rows over U vectors of columns from `codes` (the first column
// of the vectors; rows `stride` bytes apart), into acc; the first unit of a
// row requests the line `ahead` bytes further on for each line of the row
// (ahead 0: none).
template <class R, int U>
[[gnu::always_inline]] inline void int4_rows(const uint8_t* codes, std::size_t stride, std::size_t rows,
                                             const int32_t* act4, typename R::Acc (&acc)[U], std::size_t ahead,
                                             std::size_t request_bytes) {
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* p = codes + r * stride;
    if (ahead != 0)
      for (std::size_t off = 0; off < request_bytes; off += 64) __builtin_prefetch(p + ahead + off, 0, 3);
    const typename R::Bcast4 b = R::bcast4(act4 + 4 * r);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) R::int4_step(p + 4 * R::kLanes * u, b, acc[u]);
  }
}

template <class R, int U>
[[gnu::always_inline]] inline void int8_rows(const uint8_t* codes, std::size_t stride, std::size_t pairs,
                                             const int16_t* a, typename R::V (&acc)[U], std::size_t ahead,
                                             std::size_t request_bytes) {
  for (std::size_t p = 0; p < pairs; ++p) {
    const uint8_t* row = codes + p * stride;
    if (ahead != 0)
      for (std::size_t off = 0; off < request_bytes; off += 64) __builtin_prefetch(row + ahead + off, 0, 3);
    const typename R::V b = R::bcast(mm::load_i32(a + 2 * p));
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) acc[u] = R::int8_step(row + 2 * R::kLanes * u, b, acc[u]);
  }
}

// The exact sum of group g of column c of a tile (its group starting at
// `group`, rows `stride` bytes apart), at the matrix's width.
inline int32_t column_isum(bool int4, const uint8_t* group, std::size_t stride, std::size_t c, const int16_t* a,
                           std::size_t gs) {
  uint32_t isum = 0;
  if (int4) {
    for (std::size_t j = 0; j < gs / 8; ++j) {
      uint32_t word;
      __builtin_memcpy(&word, group + j * stride + 4 * c, 4);
      for (std::size_t i = 0; i < 8; ++i) {
        const int32_t w = static_cast<int32_t>((word >> (4 * i)) & 0xF) - 8;
        isum += static_cast<uint32_t>(w * static_cast<int32_t>(a[8 * j + i]));
      }
    }
  } else {
    for (std::size_t p = 0; p < gs / 2; ++p)
      for (std::size_t i = 0; i < 2; ++i)
        isum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(group[p * stride + 2 * c + i])) *
                                      static_cast<int32_t>(a[2 * p + i]));
  }
  return static_cast<int32_t>(isum);
}

// Columns [c_begin, c_end) of tile t, group by group, in scalar code: fused
// for the columns the matrix's whole blocks of 8 hold, unfused for the rest.
inline void scalar_columns(bool int4, const PackedMatrix& w, std::size_t t, const int16_t* a, const float* sa,
                           float* out, std::size_t c_begin, std::size_t c_end) {
  const std::size_t gs = w.group_size, groups = w.k / gs, wt = w.tile_width(t);
  const std::size_t stride = int4 ? 4 * wt : 2 * wt, fused_end = w.n / 8 * 8;
  for (std::size_t c = c_begin; c < c_end; ++c) {
    const bool fused = w.tile_start(t) + c < fused_end;
    float acc = out[c];
    for (std::size_t g = 0; g < groups; ++g) {
      const uint8_t* group = cpu_tiles::group_start(w, t, g);
      const uint8_t* scales = group + cpu_tiles::group_code_bytes(w, wt);
      uint16_t s;
      __builtin_memcpy(&s, scales + 2 * c, 2);
      const float factor = mm::bf16f(s) * sa[g];
      const float v = static_cast<float>(column_isum(int4, group, stride, c, a + g * gs, gs));
      if (fused) {
        acc = __builtin_fmaf(v, factor, acc);
      } else {
        const float prod = factor * v;
        acc = acc + prod;
      }
    }
    out[c] = acc;
  }
}

// The columns of one tile at a vector width: units of U vectors while they
// fit, then single vectors, then the scalar columns.
template <class R, class Step>
inline void tile_columns(std::size_t vec_cols, Step step) {
  std::size_t c = 0;
  for (; c + R::kUnits * R::kLanes <= vec_cols; c += R::kUnits * R::kLanes)
    step(c, std::integral_constant<int, R::kUnits>{});
  for (; c + R::kLanes <= vec_cols; c += R::kLanes) step(c, std::integral_constant<int, 1>{});
}

// Tiles [tiles.first, tiles.last) of an INT4 or INT8 matrix into out: per
// tile, per group, the rows of each unit of columns in registers, then the
// group step; the columns the vectors do not cover in scalar code. INT4 takes
// the level's words of each run (act4) and the group sums of the activation
// (its -8 offset); INT8 takes the activation pairs as they lie.
template <class R, bool Int4>
void tiles(const PackedMatrix& w, const int16_t* a, const int32_t* act4, const float* sa, const uint32_t* group_sums,
           TileRange range, float* out) {
  const std::size_t gs = w.group_size, groups = w.k / gs, rows = Int4 ? gs / 8 : gs / 2;
  const std::size_t ahead = stream_params().matmul_ahead;
  for (std::size_t t = range.first; t < range.last; ++t) {
    const std::size_t wt = w.tile_width(t), stride = (Int4 ? 4 : 2) * wt;
    float* o = out + (t - range.first) * kTileColumns;
    for (std::size_t c = 0; c < wt; ++c) o[c] = 0.0f;
    const std::size_t fused_cols = wt / 8 * 8, vec_cols = fused_cols / R::kLanes * R::kLanes;
    for (std::size_t g = 0; g < groups; ++g) {
      const uint8_t* group = cpu_tiles::group_start(w, t, g);
      const uint16_t* scales = reinterpret_cast<const uint16_t*>(group + rows * stride);
      const int32_t off = Int4 ? static_cast<int32_t>(8u * group_sums[g]) : 0;
      bool first_unit = true;
      tile_columns<R>(vec_cols, [&](std::size_t c0, auto units) {
        constexpr int U = decltype(units)::value;
        typename R::V sums[U];
        if constexpr (Int4) {
          typename R::Acc acc[U];
#pragma GCC unroll 8
          for (int u = 0; u < U; ++u) acc[u] = R::zero_acc();
          int4_rows<R, U>(group + 4 * c0, stride, rows, act4 + 4 * g * rows, acc, first_unit ? ahead : 0, stride);
#pragma GCC unroll 8
          for (int u = 0; u < U; ++u) sums[u] = R::int4_sums(acc[u]);
        } else {
#pragma GCC unroll 8
          for (int u = 0; u < U; ++u) sums[u] = R::zero();
          int8_rows<R, U>(group + 2 * c0, stride, rows, a + g * gs, sums, first_unit ? ahead : 0, stride);
        }
        first_unit = false;
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) R::fold(o + c0 + u * R::kLanes, sums[u], off, scales + c0 + u * R::kLanes, sa[g]);
      });
    }
    if (vec_cols < wt) scalar_columns(Int4, w, t, a, sa, o, vec_cols, wt);
  }
}

}  // namespace
}  // namespace talvek::tilebody
