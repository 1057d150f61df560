// AVX-512 (F, BW, VL, VNNI) integer kernels: 16 columns per register and the
// VNNI dot product in place of madd + add. The integer sums are exact and the
// per-lane f32 steps are those of the AVX2 kernels, so the outputs are the
// same bits. Built with AVX-512 flags; entered only after the feature check.
#include <immintrin.h>

#include "kernels/matmul.hpp"
#include "kernels/matmul_tiles_avx2.hpp"

namespace talvek::avx512 {

namespace {

inline __m512i int4_row16(__m512i w, __m512i b01, __m512i b23, __m512i b45, __m512i b67, __m512i isum) {
  const __m512i m0f = _mm512_set1_epi32(0x0F0F0F0F);
  const __m512i m000f = _mm512_set1_epi32(0x000F000F);
  const __mmask32 odd = 0xAAAAAAAAu;
  const __m512i v = _mm512_and_si512(w, m0f);
  const __m512i u = _mm512_and_si512(_mm512_srli_epi32(w, 4), m0f);
  const __m512i x = _mm512_mask_blend_epi16(odd, v, _mm512_slli_epi32(u, 16));
  const __m512i y = _mm512_mask_blend_epi16(odd, _mm512_srli_epi32(v, 16), u);
  isum = _mm512_dpwssd_epi32(isum, _mm512_and_si512(x, m000f), b01);
  isum = _mm512_dpwssd_epi32(isum, _mm512_srli_epi16(x, 8), b23);
  isum = _mm512_dpwssd_epi32(isum, _mm512_and_si512(y, m000f), b45);
  isum = _mm512_dpwssd_epi32(isum, _mm512_srli_epi16(y, 8), b67);
  return isum;
}

inline __m512 finish16(__m512 acc, __m512i isum, const uint16_t* scale_row, __m512 vsa) {
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scale_row));
  const __m512 sw = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(s), 16));
  return _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_mul_ps(sw, vsa), acc);
}

template <int U>
inline void int4_tile16(const uint32_t* packed, const uint16_t* scales, const int16_t* a, const float* sa,
                        float* out, std::size_t n_total, std::size_t col, std::size_t groups, std::size_t gs,
                        const uint32_t* asums) {
  __m512 acc[U];
  for (int u = 0; u < U; ++u) acc[u] = _mm512_setzero_ps();
  const std::size_t runs = gs / 8;
  for (std::size_t g = 0; g < groups; ++g) {
    __m512i isum[U];
    for (int u = 0; u < U; ++u) isum[u] = _mm512_setzero_si512();
    for (std::size_t j = 0; j < runs; ++j) {
      const std::size_t row = g * runs + j;
      const int16_t* ap = a + row * 8;
      const __m512i b01 = _mm512_set1_epi32(mm::load_i32(ap));
      const __m512i b23 = _mm512_set1_epi32(mm::load_i32(ap + 2));
      const __m512i b45 = _mm512_set1_epi32(mm::load_i32(ap + 4));
      const __m512i b67 = _mm512_set1_epi32(mm::load_i32(ap + 6));
      const uint32_t* p = packed + row * n_total + col;
      for (int u = 0; u < U; ++u) isum[u] = int4_row16(_mm512_loadu_si512(p + 16 * u), b01, b23, b45, b67, isum[u]);
    }
    const __m512i off = _mm512_set1_epi32(static_cast<int32_t>(8u * tiles::group_sum(asums, a, g, gs)));
    const __m512 vsa = _mm512_set1_ps(sa[g]);
    const uint16_t* srow = scales + g * n_total + col;
    for (int u = 0; u < U; ++u) acc[u] = finish16(acc[u], _mm512_sub_epi32(isum[u], off), srow + 16 * u, vsa);
  }
  for (int u = 0; u < U; ++u) _mm512_storeu_ps(out + 16 * u, acc[u]);
}

// U32 units of 32 columns, then (if One16) one unit of 16 columns.
template <int U32, bool One16>
inline void int8_tile16(const int8_t* bytes, const uint16_t* scales, const int16_t* a, const float* sa, float* out,
                        std::size_t n_total, std::size_t col, std::size_t groups, std::size_t gs) {
  constexpr int NA = 2 * U32 + (One16 ? 1 : 0);
  __m512 acc[NA];
  for (int i = 0; i < NA; ++i) acc[i] = _mm512_setzero_ps();
  for (std::size_t g = 0; g < groups; ++g) {
    __m512i isum[NA];
    for (int i = 0; i < NA; ++i) isum[i] = _mm512_setzero_si512();
    for (std::size_t kk = g * gs; kk < g * gs + gs; kk += 2) {
      const __m512i bc = _mm512_set1_epi32(mm::load_i32(a + kk));
      const int8_t* r0 = bytes + kk * n_total + col;
      const int8_t* r1 = r0 + n_total;
      for (int u = 0; u < U32; ++u) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 32 * u));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 32 * u));
        const __m256i lo = _mm256_unpacklo_epi8(x0, x1);  // columns 0-7 | 16-23
        const __m256i hi = _mm256_unpackhi_epi8(x0, x1);  // columns 8-15 | 24-31
        const __m256i p0 = _mm256_permute2x128_si256(lo, hi, 0x20);
        const __m256i p1 = _mm256_permute2x128_si256(lo, hi, 0x31);
        isum[2 * u] = _mm512_dpwssd_epi32(isum[2 * u], _mm512_cvtepi8_epi16(p0), bc);
        isum[2 * u + 1] = _mm512_dpwssd_epi32(isum[2 * u + 1], _mm512_cvtepi8_epi16(p1), bc);
      }
      if constexpr (One16) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 32 * U32));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 32 * U32));
        const __m256i p = _mm256_set_m128i(_mm_unpackhi_epi8(x0, x1), _mm_unpacklo_epi8(x0, x1));
        isum[NA - 1] = _mm512_dpwssd_epi32(isum[NA - 1], _mm512_cvtepi8_epi16(p), bc);
      }
    }
    const __m512 vsa = _mm512_set1_ps(sa[g]);
    const uint16_t* srow = scales + g * n_total + col;
    for (int i = 0; i < NA; ++i) acc[i] = finish16(acc[i], isum[i], srow + 16 * i, vsa);
  }
  for (int i = 0; i < NA; ++i) _mm512_storeu_ps(out + 16 * i, acc[i]);
}

}  // namespace

TALVEK_INNER_KERNEL_DECL(int4_transposed) {
  if (k < gs) return tiles::zero_fill(out, n_count);
  const std::size_t groups = k / gs;
  uint32_t stack_sums[mm::kMaxStackGroups];
  const uint32_t* asums = nullptr;
  if (groups <= mm::kMaxStackGroups) {
    mm::group_activation_sums(a, groups, gs, stack_sums);
    asums = stack_sums;
  }
  const std::size_t blocks_end = n_count / 8 * 8;
  std::size_t c = 0;
  for (; c + 64 <= blocks_end; c += 64)
    int4_tile16<4>(packed, scales, a, sa, out + c, n_total, n_start + c, groups, gs, asums);
  for (; c + 16 <= blocks_end; c += 16)
    int4_tile16<1>(packed, scales, a, sa, out + c, n_total, n_start + c, groups, gs, asums);
  if (c < blocks_end) {
    tiles::int4_tile<1>(packed, scales, a, sa, out + c, n_total, n_start + c, groups, gs, asums);
    c += 8;
  }
  mm::int4_tail(packed, scales, a, sa, out, k, n_total, n_start, blocks_end, n_count, gs);
}

TALVEK_INNER_KERNEL_DECL(int8_transposed) {
  if (k < gs) return tiles::zero_fill(out, n_count);
  const auto* bytes = reinterpret_cast<const int8_t*>(packed);
  const std::size_t groups = k / gs;
  const std::size_t blocks_end = n_count / 8 * 8;
  std::size_t c = 0;
  for (; c + 64 <= blocks_end; c += 64)
    int8_tile16<2, false>(bytes, scales, a, sa, out + c, n_total, n_start + c, groups, gs);
  if (c + 48 <= blocks_end) {
    int8_tile16<1, true>(bytes, scales, a, sa, out + c, n_total, n_start + c, groups, gs);
    c += 48;
  } else if (c + 32 <= blocks_end) {
    int8_tile16<1, false>(bytes, scales, a, sa, out + c, n_total, n_start + c, groups, gs);
    c += 32;
  } else if (c + 16 <= blocks_end) {
    int8_tile16<0, true>(bytes, scales, a, sa, out + c, n_total, n_start + c, groups, gs);
    c += 16;
  }
  if (c < blocks_end) {
    tiles::int8_tile<0, true>(bytes, scales, a, sa, out + c, n_total, n_start + c, groups, gs);
    c += 8;
  }
  mm::int8_tail(bytes, scales, a, sa, out, k, n_total, n_start, blocks_end, n_count, gs);
}

}  // namespace talvek::avx512
