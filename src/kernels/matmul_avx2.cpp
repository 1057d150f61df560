// AVX2 + FMA integer kernels. Built with AVX2 flags; entered only after the
// run-time feature check.
#include "kernels/matmul.hpp"
#include "kernels/matmul_tiles_avx2.hpp"

namespace talvek::avx2 {

TALVEK_INNER_KERNEL_DECL(int4_transposed) {
  if (k < gs) return tiles::zero_fill(out, n_count);
  const std::size_t groups = k / gs, runs = gs / 8;
  const tiles::GroupSums asums(a, groups, gs);
  alignas(32) int32_t buf[tiles::kColChunk];
  const std::size_t blocks_end = n_count / 8 * 8, pf_end = groups * runs;
  tiles::sweep(
      out, blocks_end, groups, runs, tiles::kInt4RowsPerPass, {packed + n_start, n_total * 4, n_count * 4},
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first) {
        const std::size_t col = n_start + c0;
        std::size_t c = 0;
        for (; c + 32 <= cn; c += 32) tiles::int4_pass<4>(packed, a, n_total, col + c, r0, r1, buf + c, first, pf_end);
        for (; c < cn; c += 8) tiles::int4_pass<1>(packed, a, n_total, col + c, r0, r1, buf + c, first, pf_end);
      },
      [&](std::size_t c0, std::size_t cn, std::size_t g) {
        const __m256i off = _mm256_set1_epi32(static_cast<int32_t>(8u * asums(g)));
        const __m256 vsa = _mm256_set1_ps(sa[g]);
        const uint16_t* srow = scales + g * n_total + n_start + c0;
        for (std::size_t c = 0; c < cn; c += 8) tiles::finish8(out + c0 + c, buf + c, srow + c, vsa, off);
      });
  mm::int4_tail(packed, scales, a, sa, out, k, n_total, n_start, blocks_end, n_count, gs);
}

TALVEK_INNER_KERNEL_DECL(int8_transposed) {
  if (k < gs) return tiles::zero_fill(out, n_count);
  const auto* bytes = reinterpret_cast<const int8_t*>(packed);
  const std::size_t groups = k / gs;
  alignas(32) int32_t buf[tiles::kColChunk];
  const __m256i zero = _mm256_setzero_si256();
  const std::size_t blocks_end = n_count / 8 * 8, pf_end = groups * gs;
  tiles::sweep(
      out, blocks_end, groups, gs, tiles::kInt8RowsPerPass, {bytes + n_start, n_total, n_count},
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first) {
        const std::size_t col = n_start + c0;
        std::size_t c = 0;
        for (; c + 32 <= cn; c += 32) tiles::int8_pass<2, false>(bytes, a, n_total, col + c, r0, r1, buf + c, first, pf_end);
        if (c + 24 <= cn) {
          tiles::int8_pass<1, true>(bytes, a, n_total, col + c, r0, r1, buf + c, first, pf_end);
          c += 24;
        } else if (c + 16 <= cn) {
          tiles::int8_pass<1, false>(bytes, a, n_total, col + c, r0, r1, buf + c, first, pf_end);
          c += 16;
        }
        if (c < cn) tiles::int8_pass<0, true>(bytes, a, n_total, col + c, r0, r1, buf + c, first, pf_end);
      },
      [&](std::size_t c0, std::size_t cn, std::size_t g) {
        const __m256 vsa = _mm256_set1_ps(sa[g]);
        const uint16_t* srow = scales + g * n_total + n_start + c0;
        for (std::size_t c = 0; c < cn; c += 8) tiles::finish8(out + c0 + c, buf + c, srow + c, vsa, zero);
      });
  mm::int8_tail(bytes, scales, a, sa, out, k, n_total, n_start, blocks_end, n_count, gs);
}

}  // namespace talvek::avx2
