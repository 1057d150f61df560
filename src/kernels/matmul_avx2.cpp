// AVX2 + FMA integer kernels. Built with AVX2 flags; entered only after the
// run-time feature check.
#include "kernels/matmul.hpp"
#include "kernels/matmul_tiles_avx2.hpp"

namespace talvek::avx2 {

namespace {

// Group sums of groups [g0, g1) over the fused columns [0, cols): for each
// chunk and group, done(c0, cn, g, buf, off) receives the raw sums and the
// INT4 offset to subtract.
template <class Done, class Order = tiles::Whole>
std::size_t int4_sums(const uint32_t* packed, const int16_t* a, std::size_t g0, std::size_t g1, std::size_t n_total,
                      std::size_t n_start, std::size_t cols, std::size_t gs, Done done, Order order = {}) {
  const std::size_t runs = gs / 8;
  const tiles::GroupSums asums(a, g0, g1, gs);
  alignas(32) int32_t buf[tiles::kColChunk];
  return order(
      cols, g0, g1, runs, mm::kInt4RowsPerPassAvx2, {packed + n_start, n_total * 4, 4},
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        const tiles::Int4Pairs pairs(a, r0, r1);
        std::size_t c = 0;
        for (; c + 64 <= cn; c += 64) tiles::int4_pass<8>(packed, pairs, n_total, col + c, r0, r1,
            buf + c, first, pf.unit(c, cn));
        for (; c + 32 <= cn; c += 32) tiles::int4_pass<4>(packed, pairs, n_total, col + c, r0, r1,
            buf + c, first, pf.unit(c, cn));
        for (; c < cn; c += 8) tiles::int4_pass<1>(packed, pairs, n_total, col + c, r0, r1,
            buf + c, first, pf.unit(c, cn));
      },
      tiles::Step{done, buf, [&](std::size_t g) { return static_cast<int32_t>(8u * asums(g)); }});
}

template <class Done, class Order = tiles::Whole>
std::size_t int8_sums(const int8_t* bytes, const int16_t* a, std::size_t g0, std::size_t g1, std::size_t n_total,
                      std::size_t n_start, std::size_t cols, std::size_t gs, Done done, Order order = {}) {
  alignas(32) int32_t buf[tiles::kColChunk];
  return order(
      cols, g0, g1, gs, tiles::kInt8RowsPerPass, {bytes + n_start, n_total, 1},
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        const tiles::PairRows rows = tiles::pair_rows(r0, r1, gs, tiles::kInt8RowsPerPass, pf);
        std::size_t c = 0;
        for (; c + 32 <= cn; c += 32) tiles::int8_pass<2, false>(bytes, a, n_total, col + c, rows,
            buf + c, first, rows.unit(pf, c, cn));
        if (c + 24 <= cn) {
          tiles::int8_pass<1, true>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
          c += 24;
        } else if (c + 16 <= cn) {
          tiles::int8_pass<1, false>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
          c += 16;
        }
        if (c < cn) tiles::int8_pass<0, true>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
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

}  // namespace

TALVEK_INNER_KERNEL_DECL(int4_transposed) {
  if (k < gs) return tiles::zero_fill(out, n_count);
  const std::size_t blocks_end = n_count / 8 * 8;
  tiles::zero_fill(out, blocks_end);
  int4_sums(packed, a, 0, k / gs, n_total, n_start, blocks_end, gs, FoldInto{{out, scales, sa, n_total, n_start}});
  mm::int4_tail(packed, scales, a, sa, out, k, n_total, n_start, blocks_end, n_count, gs);
}

TALVEK_INNER_KERNEL_DECL(int8_transposed) {
  if (k < gs) return tiles::zero_fill(out, n_count);
  const auto* bytes = reinterpret_cast<const int8_t*>(packed);
  const std::size_t blocks_end = n_count / 8 * 8;
  tiles::zero_fill(out, blocks_end);
  int8_sums(bytes, a, 0, k / gs, n_total, n_start, blocks_end, gs, FoldInto{{out, scales, sa, n_total, n_start}});
  mm::int8_tail(bytes, scales, a, sa, out, k, n_total, n_start, blocks_end, n_count, gs);
}

TALVEK_CLAIM_KERNEL_DECL(int4_claimed) {
  const auto sums = [&](const auto& done, auto order) {
    return int4_sums(packed, a, g0, g1, n_total, n_start, n_count, gs, done, order);
  };
  return tiles::claimed_task(sums, FoldInto{{out, scales, sa, n_total, n_start}}, out, n_count, isum, partial, g0,
                             (g1 - g0) * mm::passes_per_group(true, gs, mm::kInt4RowsPerPassAvx2), taken, back);
}

TALVEK_CLAIM_KERNEL_DECL(int8_claimed) {
  const auto sums = [&](const auto& done, auto order) {
    return int8_sums(reinterpret_cast<const int8_t*>(packed), a, g0, g1, n_total, n_start, n_count, gs, done, order);
  };
  return tiles::claimed_task(sums, FoldInto{{out, scales, sa, n_total, n_start}}, out, n_count, isum, partial, g0,
                             (g1 - g0) * mm::passes_per_group(false, gs, 0), taken, back);
}

TALVEK_FOLD_DECL(fold_group_sums) {
  const std::size_t blocks_end = n_count / 8 * 8;
  const __m256i zero = _mm256_setzero_si256();
  for (std::size_t g = g0; g < g1; ++g) {
    const __m256 vsa = _mm256_set1_ps(sa[g]);
    const int32_t* row = isum + (g - g0) * ld;
    const uint16_t* srow = scales + g * n_total + n_start;
    for (std::size_t c = 0; c < blocks_end; c += 8) tiles::finish8(out + c, row + c, srow + c, vsa, zero);
  }
  for (std::size_t c = blocks_end; c < n_count; ++c)
    out[c] = mm::fold_column(isum, ld, scales, sa, out[c], g0, g1, n_total, n_start + c, c, false);
}

}  // namespace talvek::avx2
