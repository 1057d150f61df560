// The AVX2 level's integer kernels over 8 columns per register, with the
// 256-bit VNNI dot products in place of madd + add where the processor has
// them (template argument Vnni). Included by the file of the AVX2 level and by
// the one of the AVX2 VNNI level (AVX-VNNI without AVX-512); internal linkage
// keeps each file's copy compiled with its own flags.
#pragma once

#include "kernels/matmul.hpp"
#include "kernels/matmul_tiles_avx2.hpp"

namespace talvek::tiles256 {
namespace {


// Group sums of groups [g0, g1) over the fused columns [0, cols): for each
// chunk and group, done(c0, cn, g, buf, off) receives the raw sums and the
// INT4 offset to subtract.
template <bool Vnni, class Done, class Order = tiles::Whole>
std::size_t int4_sums(const uint32_t* packed, const int16_t* a, std::size_t g0, std::size_t g1, std::size_t n_total,
                      std::size_t n_start, std::size_t cols, std::size_t gs, Done done, Order order = {}) {
  const std::size_t runs = gs / 8;
  const tiles::GroupSums asums(a, g0, g1, gs);
  alignas(32) int32_t buf[tiles::kColChunk];
  return order(
      cols, g0, g1, runs, mm::kInt4RowsPerPassAvx2, {packed + n_start, n_total * 4, 4},
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        std::size_t c = 0;
        if constexpr (Vnni) {
          tiles::Int4ActBytes act[tiles::kInt4RowsPerPass];
          for (std::size_t r = r0; r < r1; ++r) act[r - r0] = tiles::int4_act_bytes(a + r * 8);
          for (; c + 32 <= cn; c += 32) tiles::int4_pass_bytes<4>(packed, act, n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
          for (; c < cn; c += 8) tiles::int4_pass_bytes<1>(packed, act, n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
        } else {
          const tiles::Int4Pairs pairs(a, r0, r1);
          for (; c + 64 <= cn; c += 64) tiles::int4_pass<8>(packed, pairs, n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
          for (; c + 32 <= cn; c += 32) tiles::int4_pass<4>(packed, pairs, n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
          for (; c < cn; c += 8) tiles::int4_pass<1>(packed, pairs, n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
        }
      },
      tiles::Step{done, buf, [&](std::size_t g) { return static_cast<int32_t>(8u * asums(g)); }});
}

template <bool Vnni, class Done, class Order = tiles::Whole>
std::size_t int8_sums(const int8_t* bytes, const int16_t* a, std::size_t g0, std::size_t g1, std::size_t n_total,
                      std::size_t n_start, std::size_t cols, std::size_t gs, Done done, Order order = {}) {
  alignas(32) int32_t buf[tiles::kColChunk];
  return order(
      cols, g0, g1, gs, tiles::kInt8RowsPerPass, {bytes + n_start, n_total, 1},
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        const tiles::PairRows rows = tiles::pair_rows(r0, r1, gs, tiles::kInt8RowsPerPass, pf);
        std::size_t c = 0;
        for (; c + 32 <= cn; c += 32) tiles::int8_pass<2, false, Vnni>(bytes, a, n_total, col + c, rows,
            buf + c, first, rows.unit(pf, c, cn));
        if (c + 24 <= cn) {
          tiles::int8_pass<1, true, Vnni>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
          c += 24;
        } else if (c + 16 <= cn) {
          tiles::int8_pass<1, false, Vnni>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
          c += 16;
        }
        if (c < cn) tiles::int8_pass<0, true, Vnni>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
      },
      tiles::Step{done, buf, tiles::no_offset});
}

// The group step of the output kernels: fold the chunk's sums into out.
struct FoldInto : tiles::FoldTarget {
  void operator()(std::size_t c0, std::size_t cn, std::size_t g, const int32_t* buf, int32_t off) const {
    const __m256i voff = _mm256_set1_epi32(off);
    const __m256 vsa = _mm256_set1_ps(sa[g]);
    const uint16_t* srow = scales + g * n_total + n_start + c0;
    for (std::size_t c = 0; c < cn; c += 8) tiles::finish8(out + c0 + c, buf + c, srow + c, vsa, voff);
  }
};

// The level's sum loops for tiles::columns_body and tiles::region_body.
template <bool Vnni>
struct Level {
  using Fold = FoldInto;
  static constexpr std::size_t kInt4RowsPerPass = mm::kInt4RowsPerPassAvx2;
  template <class Done, class Order>
  static std::size_t sums(const QMatrix& w, const int16_t* a, GroupRange g, ColumnRange cols, const Done& done,
                          Order order) {
    if (w.int4())
      return int4_sums<Vnni>(w.packed.data(), a, g.first, g.last, w.n, cols.start, cols.count, w.group_size, done,
                             order);
    return int8_sums<Vnni>(w.bytes(), a, g.first, g.last, w.n, cols.start, cols.count, w.group_size, done, order);
  }
};

}  // namespace
}  // namespace talvek::tiles256
