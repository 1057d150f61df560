// AVX2 building blocks of the integer kernels. Included by the AVX2 file and
// by the AVX-512 file (for 8-column remainders); internal linkage keeps each
// file's copy compiled with its own flags.
//
// Memory order: the kernels walk a group's rows in passes of up to 16 rows,
// and within a pass sweep the columns left to right, so every pass reads up
// to 16 rows as parallel sequential streams, which the hardware prefetchers
// follow. Exact 32-bit group sums of a pass live in a per-call column buffer;
// each group ends with one f32 scale product and one fused multiply-add per
// column, accumulated in the output in group order.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/matmul_common.hpp"
#include "kernels/simd_avx2.hpp"

namespace talvek::tiles {
namespace {

// Columns handled per sweep (bounds the stack buffer of group sums).
constexpr std::size_t kColChunk = 2048;
// INT4: rows of 8 positions per pass; INT8: rows of one position per pass.
constexpr std::size_t kInt4RowsPerPass = 16;
constexpr std::size_t kInt8RowsPerPass = 16;

// Raw-nibble products of one run of 8 positions for 8 columns, added to isum.
// Lane c of w holds nibbles n0..n7 of column c. Within each 16-bit half of a
// lane, nibble i of the half sits at bits 4i, so one shift and one mask give
// the pairs (n0, n4), (n1, n5), (n2, n6), (n3, n7) as 16-bit values; the
// activations come pre-paired the same way (a[i] low, a[i+4] high), and one
// madd forms n_i * a[i] + n_(i+4) * a[i+4]. The -8 offset is applied once per
// group from the activation sum.
inline __m256i int4_row8(__m256i w, const __m256i* b, __m256i isum) {
  const __m256i m = _mm256_set1_epi16(0x000F);
  isum = _mm256_add_epi32(isum, _mm256_madd_epi16(_mm256_and_si256(w, m), b[0]));
  isum = _mm256_add_epi32(isum, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(w, 4), m), b[1]));
  isum = _mm256_add_epi32(isum, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi16(w, 8), m), b[2]));
  isum = _mm256_add_epi32(isum, _mm256_madd_epi16(_mm256_srli_epi16(w, 12), b[3]));
  return isum;
}

// Activation pairs of one run of 8 positions in the order int4_row8 uses:
// (a[i], a[i+4]) for i = 0..3, as 32-bit values.
inline void int4_pairs(const int16_t* ap, int32_t* out) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(ap[i])) |
                                  (static_cast<uint32_t>(static_cast<uint16_t>(ap[i + 4])) << 16));
}

// Software prefetch into L2 of what the sweep reads kPrefetchPasses passes
// later: every row of a pass is a short run, which the hardware streamers
// pick up too late to keep enough lines in flight. (Measured on the kernel
// benchmark: into L2 two passes ahead beats L1 and one pass.)
constexpr std::size_t kPrefetchPasses = 2;
inline void prefetch_run(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes; off += 64) _mm_prefetch(c + off, _MM_HINT_T1);
}

// The rows the sweep reads before its own prefetching runs ahead of it,
// requested in one burst at entry so that they arrive in parallel.
inline void prefetch_head_rows(const void* base, std::size_t row_stride, std::size_t row_bytes, std::size_t rows) {
  const char* c = static_cast<const char*>(base);
  for (std::size_t r = 0; r < rows; ++r) prefetch_run(c + r * row_stride, row_bytes);
}

// Per-group sums of the activation integers (modulo 2^32) for the INT4 -8
// offset: held on the stack for up to kMaxStackGroups groups, computed on
// demand beyond that.
struct GroupSums {
  uint32_t stack[mm::kMaxStackGroups];
  const uint32_t* sums = nullptr;
  const int16_t* a;
  std::size_t gs;
  GroupSums(const int16_t* act, std::size_t groups, std::size_t group_size) : a(act), gs(group_size) {
    if (groups <= mm::kMaxStackGroups) {
      mm::group_activation_sums(a, groups, gs, stack);
      sums = stack;
    }
  }
  uint32_t operator()(std::size_t g) const {
    if (sums != nullptr) return sums[g];
    uint32_t s = 0;
    for (std::size_t i = 0; i < gs; ++i) s += static_cast<uint32_t>(static_cast<int32_t>(a[g * gs + i]));
    return s;
  }
};

// One pass of INT4 rows [r0, r1) over U blocks of 8 columns starting at col;
// sums go to / come from buf (fresh when first).
template <int U>
inline void int4_pass(const uint32_t* packed, const int16_t* a, std::size_t n_total, std::size_t col, std::size_t r0,
                      std::size_t r1, int32_t* buf, bool first, std::size_t pf_end) {
  __m256i s[U];
  for (int u = 0; u < U; ++u)
    s[u] = first ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 8 * u));
  for (std::size_t row = r0; row < r1; ++row) {
    int32_t pr[4];
    int4_pairs(a + row * 8, pr);
    const __m256i b[4] = {_mm256_set1_epi32(pr[0]), _mm256_set1_epi32(pr[1]), _mm256_set1_epi32(pr[2]),
                          _mm256_set1_epi32(pr[3])};
    const uint32_t* p = packed + row * n_total + col;
    if (row + kPrefetchPasses * kInt4RowsPerPass < pf_end)
      prefetch_run(p + kPrefetchPasses * kInt4RowsPerPass * n_total, 32 * U);
    for (int u = 0; u < U; ++u)
      s[u] = int4_row8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * u)), b, s[u]);
  }
  for (int u = 0; u < U; ++u) _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + 8 * u), s[u]);
}

// One pass of INT8 rows [r0, r1) (r1 - r0 even) over U16 units of 16 columns
// and, if Tail8, one unit of 8.
template <int U16, bool Tail8>
inline void int8_pass(const int8_t* bytes, const int16_t* a, std::size_t n_total, std::size_t col, std::size_t r0,
                      std::size_t r1, int32_t* buf, bool first, std::size_t pf_end) {
  constexpr int NA = 2 * U16 + (Tail8 ? 1 : 0);
  __m256i s[NA];
  for (int i = 0; i < NA; ++i)
    s[i] = first ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 8 * i));
  for (std::size_t kk = r0; kk < r1; kk += 2) {
    const __m256i bc = _mm256_set1_epi32(mm::load_i32(a + kk));
    const int8_t* p0 = bytes + kk * n_total + col;
    const int8_t* p1 = p0 + n_total;
    if (kk + 1 + kPrefetchPasses * kInt8RowsPerPass < pf_end) {
      prefetch_run(p0 + kPrefetchPasses * kInt8RowsPerPass * n_total, 16 * U16 + (Tail8 ? 8 : 0));
      prefetch_run(p1 + kPrefetchPasses * kInt8RowsPerPass * n_total, 16 * U16 + (Tail8 ? 8 : 0));
    }
    for (int u = 0; u < U16; ++u) {
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 16 * u));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 16 * u));
      s[2 * u] = _mm256_add_epi32(s[2 * u], _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1)), bc));
      s[2 * u + 1] = _mm256_add_epi32(s[2 * u + 1], _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpackhi_epi8(x0, x1)), bc));
    }
    if constexpr (Tail8) {
      const __m128i x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + 16 * U16));
      const __m128i x1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + 16 * U16));
      s[NA - 1] = _mm256_add_epi32(s[NA - 1], _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1)), bc));
    }
  }
  for (int i = 0; i < NA; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + 8 * i), s[i]);
}

// out[c] = fma(float(buf[c] - off), s_w[c] * s_a, out[c]) for 8 columns.
inline void finish8(float* out, const int32_t* buf, const uint16_t* scale_row, __m256 vsa, __m256i off) {
  const __m256i isum = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf)), off);
  const __m256 factor = _mm256_mul_ps(load_bf16x8(scale_row), vsa);
  _mm256_storeu_ps(out, _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), factor, _mm256_loadu_ps(out)));
}

// Kept local (not std::min) so no shared template instance is compiled with
// these flags.
inline std::size_t min_sz(std::size_t x, std::size_t y) { return x < y ? x : y; }

inline void zero_fill(float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f;
}

// Where a kernel's rows live: the first row of its columns, the byte stride
// between rows and the bytes of its columns in one row.
struct Rows {
  const void* base;
  std::size_t stride;
  std::size_t bytes;
};

// The loop structure shared by every kernel: the first rows are requested in
// one burst, then columns [0, cols) in chunks of kColChunk; per chunk, each
// group's rows in passes of `per_pass` rows (pass(c0, cn, r0, r1, first)
// sweeps the chunk's columns), then the group's f32 step (finish(c0, cn, g)).
// `out` accumulates across groups.
template <class Pass, class Finish>
inline void sweep(float* out, std::size_t cols, std::size_t groups, std::size_t rows_per_group, std::size_t per_pass,
                  Rows rows, Pass pass, Finish finish) {
  prefetch_head_rows(rows.base, rows.stride, rows.bytes, min_sz(kPrefetchPasses * per_pass, groups * rows_per_group));
  for (std::size_t c0 = 0; c0 < cols; c0 += kColChunk) {
    const std::size_t cn = min_sz(kColChunk, cols - c0);
    zero_fill(out + c0, cn);
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t r0 = g * rows_per_group; r0 < (g + 1) * rows_per_group; r0 += per_pass)
        pass(c0, cn, r0, min_sz(r0 + per_pass, (g + 1) * rows_per_group), r0 == g * rows_per_group);
      finish(c0, cn, g);
    }
  }
}

}  // namespace
}  // namespace talvek::tiles
