// AVX-512 (F, BW, VL) building blocks of the integer kernels: 16 columns per
// register, and the VNNI dot product in place of madd + add where the
// processor has it (template argument Vnni). Included by the file of the
// AVX-512 level (the bodies without VNNI) and by the one of the AVX-512 VNNI
// level; internal linkage keeps each file's copy compiled with its own flags,
// so no code reachable without VNNI is built where the compiler may use it.
// The integer sums are exact and the per-lane f32 steps are those of the AVX2
// kernels, so the outputs are the same bits.
#pragma once

#include <immintrin.h>

#include "kernels/matmul.hpp"
#include "kernels/matmul_tiles_avx2.hpp"

namespace talvek::tiles512 {
namespace {

// acc + the pairwise products of a and b, with or without VNNI (same sums).
template <bool Vnni>
inline __m512i dot(__m512i acc, __m512i a, __m512i b) {
  if constexpr (Vnni)
    return _mm512_dpwssd_epi32(acc, a, b);
  else
    return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b));
}

// The AVX2 16-bit scheme (see int4_row8) on 16 columns, for processors
// without VNNI.
inline __m512i int4_row16(__m512i w, const __m512i* b, __m512i isum) {
  const __m512i m = _mm512_set1_epi16(0x000F);
  isum = dot<false>(isum, _mm512_and_si512(w, m), b[0]);
  isum = dot<false>(isum, _mm512_and_si512(_mm512_srli_epi16(w, 4), m), b[1]);
  isum = dot<false>(isum, _mm512_and_si512(_mm512_srli_epi16(w, 8), m), b[2]);
  isum = dot<false>(isum, _mm512_srli_epi16(w, 12), b[3]);
  return isum;
}

template <int U>
inline void int4_pass16(const uint32_t* packed, const tiles::Int4Pairs& pairs, std::size_t n_total, std::size_t col,
                        std::size_t r0, std::size_t r1, int32_t* buf, bool first, const tiles::UnitPrefetch& pf) {
  __m512i s[U];
  for (int u = 0; u < U; ++u) s[u] = first ? _mm512_setzero_si512() : _mm512_loadu_si512(buf + 16 * u);
  for (std::size_t row = r0; row < r1; ++row) {
    const int32_t* pr = pairs.v[row - r0];
    const __m512i b[4] = {_mm512_set1_epi32(pr[0]), _mm512_set1_epi32(pr[1]), _mm512_set1_epi32(pr[2]),
                          _mm512_set1_epi32(pr[3])};
    const uint32_t* p = packed + row * n_total + col;
    for (int u = 0; u < U; ++u) s[u] = int4_row16(_mm512_loadu_si512(p + 16 * u), b, s[u]);
    pf.row(p, row, 64 * U);
  }
  for (int u = 0; u < U; ++u) _mm512_storeu_si512(buf + 16 * u, s[u]);
}

// With VNNI, the byte scheme of tiles::Int4ActBytes maps onto dpbusd: one
// forms n h with the nibbles as the unsigned operand, another n l with the
// nibbles as the signed one, summed straight into 32-bit lanes.
template <int U>
inline void int4_pass16_bytes(const uint32_t* packed, const tiles::Int4ActBytes* act, std::size_t n_total, std::size_t col,
                              std::size_t r0, std::size_t r1, int32_t* buf, bool first, const tiles::UnitPrefetch& pf) {
  const __m512i m = _mm512_set1_epi8(0x0F);
  __m512i hi[U], lo[U];
  for (int u = 0; u < U; ++u) hi[u] = lo[u] = _mm512_setzero_si512();
  for (std::size_t row = r0; row < r1; ++row) {
    const tiles::Int4ActBytes& b = act[row - r0];
    const __m512i he = _mm512_set1_epi32(b.h_even), le = _mm512_set1_epi32(b.l_even);
    const __m512i ho = _mm512_set1_epi32(b.h_odd), lo_ = _mm512_set1_epi32(b.l_odd);
    const uint32_t* p = packed + row * n_total + col;
    for (int u = 0; u < U; ++u) {
      const __m512i w = _mm512_loadu_si512(p + 16 * u);
      const __m512i ne = _mm512_and_si512(w, m);
      const __m512i no = _mm512_and_si512(_mm512_srli_epi32(w, 4), m);
      hi[u] = _mm512_dpbusd_epi32(hi[u], ne, he);
      hi[u] = _mm512_dpbusd_epi32(hi[u], no, ho);
      lo[u] = _mm512_dpbusd_epi32(lo[u], le, ne);
      lo[u] = _mm512_dpbusd_epi32(lo[u], lo_, no);
    }
    pf.row(p, row, 64 * U);
  }
  for (int u = 0; u < U; ++u) {
    __m512i s = _mm512_add_epi32(_mm512_slli_epi32(hi[u], 8), lo[u]);
    if (!first) s = _mm512_add_epi32(s, _mm512_loadu_si512(buf + 16 * u));
    _mm512_storeu_si512(buf + 16 * u, s);
  }
}

// U32 units of 32 columns, then (if One16) one unit of 16.
template <int U32, bool One16, bool Vnni>
inline void int8_pass16(const int8_t* bytes, const int16_t* a, std::size_t n_total, std::size_t col,
                        const tiles::PairRows& rows, int32_t* buf, bool first, const tiles::UnitPrefetch& pf) {
  constexpr int NA = 2 * U32 + (One16 ? 1 : 0);
  __m512i s[NA];
  for (int i = 0; i < NA; ++i) s[i] = first ? _mm512_setzero_si512() : _mm512_loadu_si512(buf + 16 * i);
  for (std::size_t i = 0; i < rows.pairs; ++i) {
    const std::size_t kk = rows.row(i);
    const __m512i bc = _mm512_set1_epi32(mm::load_i32(a + kk));
    const int8_t* p0 = bytes + kk * n_total + col;
    const int8_t* p1 = p0 + n_total;
    pf.row(p0, kk, 32 * U32 + (One16 ? 16 : 0));
    pf.row(p1, kk + 1, 32 * U32 + (One16 ? 16 : 0));
    for (int u = 0; u < U32; ++u) {
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + 32 * u));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + 32 * u));
      const __m256i lo = _mm256_unpacklo_epi8(x0, x1);  // columns 0-7 | 16-23
      const __m256i hi = _mm256_unpackhi_epi8(x0, x1);  // columns 8-15 | 24-31
      s[2 * u] = dot<Vnni>(s[2 * u], _mm512_cvtepi8_epi16(_mm256_permute2x128_si256(lo, hi, 0x20)), bc);
      s[2 * u + 1] = dot<Vnni>(s[2 * u + 1], _mm512_cvtepi8_epi16(_mm256_permute2x128_si256(lo, hi, 0x31)), bc);
    }
    if constexpr (One16) {
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 32 * U32));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 32 * U32));
      const __m256i p = _mm256_set_m128i(_mm_unpackhi_epi8(x0, x1), _mm_unpacklo_epi8(x0, x1));
      s[NA - 1] = dot<Vnni>(s[NA - 1], _mm512_cvtepi8_epi16(p), bc);
    }
  }
  for (int i = 0; i < NA; ++i) _mm512_storeu_si512(buf + 16 * i, s[i]);
}

inline void finish16(float* out, const int32_t* buf, const uint16_t* scale_row, __m512 vsa, __m512i off) {
  const __m512i isum = _mm512_sub_epi32(_mm512_loadu_si512(buf), off);
  const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scale_row));
  const __m512 sw = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(sv), 16));
  _mm512_storeu_ps(out, _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_mul_ps(sw, vsa), _mm512_loadu_ps(out)));
}

// Group f32 step over the chunk: 16 columns per register, 8 for a remainder.
inline void finish_chunk(float* out, const int32_t* buf, const uint16_t* srow, std::size_t cn, float sa, int32_t off) {
  const __m512 vsa = _mm512_set1_ps(sa);
  const __m512i voff = _mm512_set1_epi32(off);
  std::size_t c = 0;
  for (; c + 16 <= cn; c += 16) finish16(out + c, buf + c, srow + c, vsa, voff);
  if (c < cn) tiles::finish8(out + c, buf + c, srow + c, _mm256_set1_ps(sa), _mm256_set1_epi32(off));
}

// Group sums of groups [g0, g1) over the fused columns [0, cols); see the
// AVX2 file for the done(c0, cn, g, buf, off) protocol.
template <bool Vnni, class Done, class Order = tiles::Whole>
std::size_t int4_sums(const uint32_t* packed, const int16_t* a, std::size_t g0, std::size_t g1, std::size_t n_total,
                      std::size_t n_start, std::size_t cols, std::size_t gs, Done done, Order order = {}) {
  const std::size_t runs = gs / 8;
  const tiles::GroupSums asums(a, g0, g1, gs);
  alignas(64) int32_t buf[tiles::kColChunk];
  return order(
      cols, g0, g1, runs, tiles::kInt4RowsPerPass, {packed + n_start, n_total * 4, 4},
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        std::size_t c = 0;
        if constexpr (Vnni) {
          tiles::Int4ActBytes act[tiles::kInt4RowsPerPass];
          for (std::size_t r = r0; r < r1; ++r) act[r - r0] = tiles::int4_act_bytes(a + r * 8);
          for (; c + 64 <= cn; c += 64) int4_pass16_bytes<4>(packed, act, n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
          for (; c + 16 <= cn; c += 16) int4_pass16_bytes<1>(packed, act, n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
          if (c < cn) tiles::int4_pass<1>(packed, tiles::Int4Pairs(a, r0, r1), n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
        } else {
          const tiles::Int4Pairs pairs(a, r0, r1);
          for (; c + 64 <= cn; c += 64) int4_pass16<4>(packed, pairs, n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
          for (; c + 16 <= cn; c += 16) int4_pass16<1>(packed, pairs, n_total, col + c, r0, r1,
              buf + c, first, pf.unit(c, cn));
          if (c < cn) tiles::int4_pass<1>(packed, pairs, n_total, col + c, r0, r1, buf + c, first, pf.unit(c, cn));
        }
      },
      tiles::Step{done, buf, [&](std::size_t g) { return static_cast<int32_t>(8u * asums(g)); }});
}

template <bool Vnni, class Done, class Order = tiles::Whole>
std::size_t int8_sums(const int8_t* bytes, const int16_t* a, std::size_t g0, std::size_t g1, std::size_t n_total,
                      std::size_t n_start, std::size_t cols, std::size_t gs, Done done, Order order = {}) {
  alignas(64) int32_t buf[tiles::kColChunk];
  return order(
      cols, g0, g1, gs, tiles::kInt8RowsPerPass, {bytes + n_start, n_total, 1},
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        const tiles::PairRows rows = tiles::pair_rows(r0, r1, gs, tiles::kInt8RowsPerPass, pf);
        std::size_t c = 0;
        for (; c + 64 <= cn; c += 64) int8_pass16<2, false, Vnni>(bytes, a, n_total, col + c, rows,
            buf + c, first, rows.unit(pf, c, cn));
        if (c + 48 <= cn) {
          int8_pass16<1, true, Vnni>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
          c += 48;
        } else if (c + 32 <= cn) {
          int8_pass16<1, false, Vnni>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
          c += 32;
        } else if (c + 16 <= cn) {
          int8_pass16<0, true, Vnni>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
          c += 16;
        }
        if (c < cn) tiles::int8_pass<0, true>(bytes, a, n_total, col + c, rows, buf + c, first, rows.unit(pf, c, cn));
      },
      tiles::Step{done, buf, tiles::no_offset});
}

struct FoldInto : tiles::FoldTarget {
  void operator()(std::size_t c0, std::size_t cn, std::size_t g, const int32_t* buf, int32_t off) const {
    finish_chunk(out + c0, buf, scales + g * n_total + n_start + c0, cn, sa[g], off);
  }
};

// The level's sum loops for tiles::columns_body and tiles::region_body.
template <bool Vnni>
struct Level {
  using Fold = FoldInto;
  static constexpr std::size_t kInt4RowsPerPass = mm::kInt4RowsPerPass;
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
}  // namespace talvek::tiles512
