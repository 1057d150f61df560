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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kernels/matmul.hpp"
#include "kernels/matmul_common.hpp"
#include "kernels/simd_avx2.hpp"
#include "kernels/stream_params.hpp"

namespace talvek::tiles {
namespace {

using mm::kColChunk;
using mm::kInt4RowsPerPass;
using mm::kInt8RowsPerPass;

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

using mm::int4_pairs;

// Software prefetch into L1 of what a sweep reads a fixed distance ahead in
// its own reading order. A pass reads its rows one unit of columns at a time,
// and while it reads a unit's rows it requests, row by row, the lines of the
// same rows `distance` columns further on; past the chunk's last column the
// distance carries over into the next pass, `next_pass` rows away (negative
// for sweeps that walk their passes downwards). A request per line read keeps
// the memory pipe full without bursts; requests a few KiB ahead arrive just in
// time for the loads, which then hit L1 (measured: 0.94 of the read bandwidth
// for INT4 on one core, against 0.87 for requests into L2 one pass ahead).
// Rows outside [lo, hi) are not requested. Always inlined: GCC treats a
// separate function that only prefetches as free of effects and deletes the
// calls.
struct UnitPrefetch {
  std::ptrdiff_t rows, bytes;  // from a row read to the one requested
  std::size_t lo, hi;
  [[gnu::always_inline]] inline void row(const void* p, std::size_t row, std::size_t n) const {
    const std::size_t target = row + static_cast<std::size_t>(rows);  // wraps below 0 to past hi
    if (target < lo || target >= hi) return;
    const char* c = static_cast<const char*>(p) + bytes;
    for (std::size_t off = 0; off < n; off += 64) _mm_prefetch(c + off, _MM_HINT_T0);
  }
};

// Requests nothing (a unit whose lines another block of tokens requested).
inline constexpr UnitPrefetch kNoPrefetch{0, 0, 1, 0};

struct Prefetcher {
  std::ptrdiff_t next_pass;  // rows
  std::size_t stride;        // bytes between rows
  std::size_t col_bytes;
  std::size_t distance;      // columns
  std::size_t lo, hi;
  // For the unit that starts at column c of a chunk of cn columns, in a pass
  // whose rows lie `next` rows before those of the pass after it.
  [[gnu::always_inline]] inline UnitPrefetch unit(std::size_t c, std::size_t cn, std::ptrdiff_t next) const {
    const std::size_t t = c + distance;
    const auto cb = static_cast<std::ptrdiff_t>(col_bytes);
    if (t < cn) return {0, static_cast<std::ptrdiff_t>(distance) * cb, lo, hi};
    if (t - cn >= cn) return {0, 0, 1, 0};  // beyond the next pass: nothing
    return {next, next * static_cast<std::ptrdiff_t>(stride) +
                      (static_cast<std::ptrdiff_t>(t - cn) - static_cast<std::ptrdiff_t>(c)) * cb,
            lo, hi};
  }
  [[gnu::always_inline]] inline UnitPrefetch unit(std::size_t c, std::size_t cn) const {
    return unit(c, cn, next_pass);
  }
};

// The rows an INT8 pass reads: `pairs` pairs (kk, kk + 1), kk = first, first
// + step, ... The passes of a group interleave instead of taking consecutive
// rows: pass q of the group's P passes takes pairs q, q + P, q + 2P, ..., so
// the rows it reads side by side lie 2P rows apart. An INT8 row is one byte
// per column (1536 bytes for the fused w13 of an expert with intermediate
// size 768), so sixteen consecutive rows share their 4 KiB pages two or three
// to a page, and rows that each stream through pages of their own read
// faster (measured on the one-token INT8 layer forward, alternated in one
// process: 0.89 of the time). Group sums are exact, so the order in which a
// group's rows are added does not change them.
struct PairRows {
  std::size_t first, step, pairs;
  std::ptrdiff_t next;  // rows from this pass's first row to the next pass's, in the sweep's direction
  [[gnu::always_inline]] inline std::size_t row(std::size_t i) const { return first + i * step; }
  [[gnu::always_inline]] inline UnitPrefetch unit(const Prefetcher& pf, std::size_t c, std::size_t cn) const {
    return pf.unit(c, cn, next);
  }
};

// The pass of rows [r0, r1) of groups of gs rows (passes of per_pass rows, an
// even number): interleaved when gs is a multiple of per_pass, consecutive
// otherwise.
inline PairRows pair_rows(std::size_t r0, std::size_t r1, std::size_t gs, std::size_t per_pass,
                          std::ptrdiff_t next_pass) {
  const std::size_t n = r1 - r0;
  if (n != per_pass || gs % per_pass != 0) return {r0, 2, n / 2, next_pass};
  const std::size_t passes = gs / per_pass, q = (r0 % gs) / per_pass;
  const auto ig = static_cast<std::ptrdiff_t>(gs), ip = static_cast<std::ptrdiff_t>(passes);
  const auto iq = static_cast<std::ptrdiff_t>(q);
  const std::ptrdiff_t up = q + 1 < passes ? 2 : ig - 2 * iq;  // to pass q + 1, or the next group's first
  const std::ptrdiff_t down = q > 0 ? -2 : 2 * (ip - 1) - ig;  // to pass q - 1, or the previous group's last
  return {r0 - r0 % gs + 2 * q, 2 * passes, n / 2, next_pass >= 0 ? up : down};
}
inline PairRows pair_rows(std::size_t r0, std::size_t r1, std::size_t gs, std::size_t per_pass, const Prefetcher& pf) {
  return pair_rows(r0, r1, gs, per_pass, pf.next_pass);
}

// The prefetcher of a sweep whose passes are `step` rows apart (negative:
// downwards) over rows [lo, hi): its distance in reading order is the
// processor's (stream_params().matmul_ahead bytes, 8 columns at the least);
// with no distance it requests nothing.
inline Prefetcher make_prefetcher(std::ptrdiff_t step, std::size_t stride, std::size_t col_bytes, std::size_t lo,
                                  std::size_t hi) {
  const std::size_t ahead = stream_params().matmul_ahead;
  if (ahead == 0) return {step, stride, col_bytes, 8, 1, 0};
  const std::size_t per_pass = static_cast<std::size_t>(step < 0 ? -step : step);
  const std::size_t c = ahead / (per_pass * col_bytes);
  return {step, stride, col_bytes, c < 8 ? 8 : c, lo, hi};
}

// Requests [p, p + bytes) into L2 (always inlined, as above).
[[gnu::always_inline]] inline void prefetch_span(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes; off += 64) _mm_prefetch(c + off, _MM_HINT_T1);
}

// The group step of the output kernels reads one row of scales per group and
// chunk; FoldInto::ahead requests it when the group starts.
[[gnu::always_inline]] inline void prefetch_scales(const uint16_t* scales, std::size_t n_total, std::size_t col,
                                                   std::size_t cn, std::size_t g) {
  prefetch_span(scales + g * n_total + col, cn * sizeof(uint16_t));
}

// Where an output kernel folds its group sums, and the scales it reads; each
// instruction set adds its own fold step (operator()).
struct FoldTarget {
  float* out;
  const uint16_t* scales;
  const float* sa;
  std::size_t n_total, n_start;
  [[gnu::always_inline]] void ahead(std::size_t c0, std::size_t cn, std::size_t g) const {
    prefetch_scales(scales, n_total, n_start + c0, cn, g);
  }
};

// Per-group sums of the activation integers (modulo 2^32) for the INT4 -8
// offset: held on the stack for up to kMaxStackGroups groups, computed on
// demand beyond that.
struct GroupSums {
  uint32_t stack[mm::kMaxStackGroups];
  const uint32_t* sums = nullptr;
  const int16_t* a;
  std::size_t g0, gs;
  // Sums of groups [first, last).
  GroupSums(const int16_t* act, std::size_t first, std::size_t last, std::size_t group_size)
      : a(act), g0(first), gs(group_size) {
    if (last - first <= mm::kMaxStackGroups) {
      mm::group_activation_sums(a + first * gs, last - first, gs, stack);
      sums = stack;
    }
  }
  uint32_t operator()(std::size_t g) const {
    if (sums != nullptr) return sums[g - g0];
    uint32_t s = 0;
    for (std::size_t i = 0; i < gs; ++i) s += static_cast<uint32_t>(static_cast<int32_t>(a[g * gs + i]));
    return s;
  }
};

// INT4 on byte products (the VNNI path). Each activation is split as
// a = 256 h + l (h its signed high byte, l its unsigned low byte), so that
// n a = 256 (n h) + n l, and a lane's 8 nibbles are unpacked into two byte
// vectors: even positions (w & 0x0F0F0F0F) and odd ones
// ((w >> 4) & 0x0F0F0F0F). The products n h take the nibbles as the unsigned
// operand of a byte dot product, the products n l take them as the signed
// one; all sums are exact integers (modulo 2^32), and 256 hi + lo recombines
// them into the group sum. Half the instructions of the 16-bit scheme with
// VNNI; without it, byte multiply-adds need more multiplies than the 16-bit
// scheme and measured slower on AVX2.
struct Int4ActBytes {
  int32_t h_even, l_even, h_odd, l_odd;
};

// The activation bytes of one run of 8 positions, in the order above.
inline Int4ActBytes int4_act_bytes(const int16_t* ap) {
  uint32_t he = 0, le = 0, ho = 0, lo = 0;
  for (int j = 0; j < 4; ++j) {
    const auto ev = static_cast<uint16_t>(ap[2 * j]), od = static_cast<uint16_t>(ap[2 * j + 1]);
    he |= static_cast<uint32_t>(ev >> 8) << (8 * j);
    le |= static_cast<uint32_t>(ev & 0xFF) << (8 * j);
    ho |= static_cast<uint32_t>(od >> 8) << (8 * j);
    lo |= static_cast<uint32_t>(od & 0xFF) << (8 * j);
  }
  return {static_cast<int32_t>(he), static_cast<int32_t>(le), static_cast<int32_t>(ho), static_cast<int32_t>(lo)};
}

// Activation pairs (int4_pairs) of the rows of one pass, computed once per
// pass and shared by all its column blocks.
struct Int4Pairs {
  int32_t v[kInt4RowsPerPass][4];
  Int4Pairs(const int16_t* a, std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) int4_pairs(a + r * 8, v[r - r0]);
  }
};

// The byte scheme of Int4ActBytes on the 256-bit VNNI dot products (AVX-VNNI
// only): one dpbusd forms n h with the nibbles as the unsigned operand,
// another n l with them as the signed one, over U blocks of 8 columns.
template <int U>
inline void int4_pass_bytes(const uint32_t* packed, const Int4ActBytes* act, std::size_t n_total, std::size_t col,
                            std::size_t r0, std::size_t r1, int32_t* buf, bool first, const UnitPrefetch& pf) {
  const __m256i m = _mm256_set1_epi8(0x0F);
  __m256i hi[U], lo[U];
  for (int u = 0; u < U; ++u) hi[u] = lo[u] = _mm256_setzero_si256();
  for (std::size_t row = r0; row < r1; ++row) {
    const Int4ActBytes& b = act[row - r0];
    const __m256i he = _mm256_set1_epi32(b.h_even), le = _mm256_set1_epi32(b.l_even);
    const __m256i ho = _mm256_set1_epi32(b.h_odd), lo_ = _mm256_set1_epi32(b.l_odd);
    const uint32_t* p = packed + row * n_total + col;
    for (int u = 0; u < U; ++u) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * u));
      const __m256i ne = _mm256_and_si256(w, m);
      const __m256i no = _mm256_and_si256(_mm256_srli_epi32(w, 4), m);
      hi[u] = _mm256_dpbusd_avx_epi32(hi[u], ne, he);
      hi[u] = _mm256_dpbusd_avx_epi32(hi[u], no, ho);
      lo[u] = _mm256_dpbusd_avx_epi32(lo[u], le, ne);
      lo[u] = _mm256_dpbusd_avx_epi32(lo[u], lo_, no);
    }
    pf.row(p, row, 32 * U);
  }
  for (int u = 0; u < U; ++u) {
    __m256i s = _mm256_add_epi32(_mm256_slli_epi32(hi[u], 8), lo[u]);
    auto* d = reinterpret_cast<__m256i*>(buf + 8 * u);
    if (!first) s = _mm256_add_epi32(s, _mm256_loadu_si256(d));
    _mm256_storeu_si256(d, s);
  }
}

// One pass of INT4 rows [r0, r1) over U blocks of 8 columns starting at col;
// sums go to / come from buf (fresh when first).
template <int U>
inline void int4_pass(const uint32_t* packed, const Int4Pairs& pairs, std::size_t n_total, std::size_t col,
                      std::size_t r0, std::size_t r1, int32_t* buf, bool first, const UnitPrefetch& pf) {
  __m256i s[U];
  for (int u = 0; u < U; ++u)
    s[u] = first ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 8 * u));
  for (std::size_t row = r0; row < r1; ++row) {
    const int32_t* pr = pairs.v[row - r0];
    const __m256i b[4] = {_mm256_set1_epi32(pr[0]), _mm256_set1_epi32(pr[1]), _mm256_set1_epi32(pr[2]),
                          _mm256_set1_epi32(pr[3])};
    const uint32_t* p = packed + row * n_total + col;
    for (int u = 0; u < U; ++u)
      s[u] = int4_row8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * u)), b, s[u]);
    pf.row(p, row, 32 * U);
  }
  for (int u = 0; u < U; ++u) _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + 8 * u), s[u]);
}

// acc + the pairwise 16-bit products of a and b: madd + add, or with Vnni the
// 256-bit VNNI dot product (the same exact sums).
template <bool Vnni>
inline __m256i dot16(__m256i acc, __m256i a, __m256i b) {
  if constexpr (Vnni)
    return _mm256_dpwssd_avx_epi32(acc, a, b);
  else
    return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
}

// One pass of INT8 rows over U16 units of 16 columns and, if Tail8, one unit
// of 8.
template <int U16, bool Tail8, bool Vnni = false>
inline void int8_pass(const int8_t* bytes, const int16_t* a, std::size_t n_total, std::size_t col,
                      const PairRows& rows, int32_t* buf, bool first, const UnitPrefetch& pf) {
  constexpr int NA = 2 * U16 + (Tail8 ? 1 : 0);
  __m256i s[NA];
  for (int i = 0; i < NA; ++i)
    s[i] = first ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 8 * i));
  for (std::size_t i = 0; i < rows.pairs; ++i) {
    const std::size_t kk = rows.row(i);
    const __m256i bc = _mm256_set1_epi32(mm::load_i32(a + kk));
    const int8_t* p0 = bytes + kk * n_total + col;
    const int8_t* p1 = p0 + n_total;
    pf.row(p0, kk, 16 * U16 + (Tail8 ? 8 : 0));
    pf.row(p1, kk + 1, 16 * U16 + (Tail8 ? 8 : 0));
    for (int u = 0; u < U16; ++u) {
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 16 * u));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 16 * u));
      s[2 * u] = dot16<Vnni>(s[2 * u], _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1)), bc);
      s[2 * u + 1] = dot16<Vnni>(s[2 * u + 1], _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(x0, x1)), bc);
    }
    if constexpr (Tail8) {
      const __m128i x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + 16 * U16));
      const __m128i x1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + 16 * U16));
      s[NA - 1] = dot16<Vnni>(s[NA - 1], _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1)), bc);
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

// Where a kernel's rows live: the first row at its first column, the byte
// stride between rows and the bytes per column in one row.
struct Rows {
  const void* base;
  std::size_t stride;
  std::size_t col_bytes;
};

// Rows between one pass and the next of a group of rows_per_group rows.
inline std::size_t pass_rows(std::size_t rows_per_group, std::size_t per_pass) {
  return rows_per_group < per_pass ? rows_per_group : per_pass;
}

// Requests the rows of the pass [r0, r1) of groups of `group` rows over
// columns [0, cols) at once (into L1): the start of a sweep, which nothing
// prefetched. INT8 passes (one byte per column) read their pairs interleaved
// (pair_rows).
[[gnu::always_inline]] inline void burst(Rows rows, std::size_t r0, std::size_t r1, std::size_t cols,
                                         std::size_t group, const Prefetcher& pf) {
  if (pf.lo >= pf.hi) return;  // a sweep without requests
  const PairRows pr = rows.col_bytes == 1 ? pair_rows(r0, r1, group, kInt8RowsPerPass, 0)
                                          : PairRows{r0, 2, (r1 - r0) / 2, 0};
  for (std::size_t i = 0; i < r1 - r0; ++i) {
    const std::size_t r = pr.row(i / 2) + i % 2;
    const char* c = static_cast<const char*>(rows.base) + r * rows.stride;
    for (std::size_t off = 0; off < cols * rows.col_bytes; off += 64) _mm_prefetch(c + off, _MM_HINT_T0);
  }
}

// The loop structure shared by every kernel, over groups [g0, g1): columns
// [0, cols) in chunks of `chunk` columns (a multiple of 8); per chunk, each group's rows in passes of
// `per_pass` rows (pass(c0, cn, r0, r1, first, pf) sweeps the chunk's columns
// and requests what it reads next through pf), then the group's step
// (finish(c0, cn, g)), which folds the sums into the output or stores them.
// When a group starts, finish.ahead(c0, cn, g) may request what its step will
// read (the group's scales), so that the step does not wait on memory.
template <class Pass, class Finish>
inline void sweep(std::size_t cols, std::size_t g0, std::size_t g1, std::size_t rows_per_group, std::size_t per_pass,
                  Rows rows, Pass pass, Finish finish, std::size_t chunk = kColChunk) {
  const std::size_t head = g0 * rows_per_group, end = g1 * rows_per_group;
  if (cols == 0 || head >= end) return;
  const std::size_t step = pass_rows(rows_per_group, per_pass);
  const Prefetcher pf = make_prefetcher(static_cast<std::ptrdiff_t>(step), rows.stride, rows.col_bytes, head, end);
  burst(rows, head, head + step, min_sz(pf.distance, cols), rows_per_group, pf);
  for (std::size_t c0 = 0; c0 < cols; c0 += chunk) {
    const std::size_t cn = min_sz(chunk, cols - c0);
    for (std::size_t g = g0; g < g1; ++g) {
      finish.ahead(c0, cn, g);
      for (std::size_t r0 = g * rows_per_group; r0 < (g + 1) * rows_per_group; r0 += per_pass)
        pass(c0, cn, r0, min_sz(r0 + per_pass, (g + 1) * rows_per_group), r0 == g * rows_per_group, pf);
      finish(c0, cn, g);
    }
  }
}

// The whole sweep above, as the `order` argument of the kernels' sum loops.
struct Whole {
  template <class Pass, class Finish>
  std::size_t operator()(std::size_t cols, std::size_t g0, std::size_t g1, std::size_t rows_per_group,
                         std::size_t per_pass, Rows rows, Pass pass, Finish finish) const {
    sweep(cols, g0, g1, rows_per_group, per_pass, rows, pass, finish);
    return 0;
  }
};

// Two-sided sweeps of the split's regions. The passes of groups [g0, g1) over
// columns [0, cols) (at most kColChunk) are the units of work; two tasks share
// one counter of units taken. The front task takes units from the first on,
// the back task from the last one down, each only after the counter grants
// one, so together they do every unit exactly once and meet wherever the
// faster one got to. Each still reads one contiguous stretch, the back task
// pass by pass downwards (prefetching the pass below).
struct Claims {
  std::size_t* taken;
  std::size_t total;
  bool claim() const { return std::atomic_ref<std::size_t>(*taken).fetch_add(1, std::memory_order_relaxed) < total; }
};

// The passes of groups [g0, g1): `units` in all, `ppg` per group, over rows
// [head, end).
struct PassGrid {
  std::size_t rows_per_group, per_pass, ppg, units, head, end;
  PassGrid(std::size_t g0, std::size_t g1, std::size_t rpg, std::size_t pp)
      : rows_per_group(rpg), per_pass(pp), ppg((rpg + pp - 1) / pp), units((g1 - g0) * ppg), head(g0 * rpg),
        end(g1 * rpg) {}
  // Runs pass p of group g.
  template <class Pass>
  void run(Pass& pass, std::size_t cols, std::size_t g, std::size_t p, bool first, const Prefetcher& pf) const {
    const std::size_t r0 = g * rows_per_group + p * per_pass;
    pass(0, cols, r0, min_sz(r0 + per_pass, (g + 1) * rows_per_group), first, pf);
  }
  // Requests the first pass read in the direction `dir` (+1 upwards from the
  // head, -1 downwards from the end) and returns the prefetcher of the rest.
  Prefetcher start(Rows rows, std::size_t cols, int dir) const {
    const std::size_t step = pass_rows(rows_per_group, per_pass);
    const Prefetcher pf =
        make_prefetcher(dir * static_cast<std::ptrdiff_t>(step), rows.stride, rows.col_bytes, head, end);
    const std::size_t n = min_sz(step, end - head);
    if (dir > 0)
      burst(rows, head, head + n, min_sz(pf.distance, cols), rows_per_group, pf);
    else
      burst(rows, end - n, end, min_sz(pf.distance, cols), rows_per_group, pf);
    return pf;
  }
};

// Front: the group step runs on every group it completes; if it stops inside
// a group, that group's raw partial sums (no offset) go to `partial`.
// Returns the number of units done.
struct Front {
  Claims claims;
  int32_t* partial;
  template <class Pass, class Finish>
  std::size_t operator()(std::size_t cols, std::size_t g0, std::size_t g1, std::size_t rows_per_group,
                         std::size_t per_pass, Rows rows, Pass pass, Finish finish) const {
    const PassGrid grid(g0, g1, rows_per_group, per_pass);
    const Prefetcher pf = grid.start(rows, cols, +1);
    for (std::size_t u = 0; u < grid.units; ++u) {
      const std::size_t g = g0 + u / grid.ppg, p = u % grid.ppg;
      if (!claims.claim()) {
        if (p != 0) finish.keep(cols, partial);
        return u;
      }
      if (p == 0) finish.ahead(0, cols, g);
      grid.run(pass, cols, g, p, p == 0, pf);
      if (p + 1 == grid.ppg) finish(0, cols, g);
    }
    return grid.units;
  }
};

// Back: the group step runs on every group it touches, when it has done the
// group's first pass or when it stops. Returns the number of units done.
struct Back {
  Claims claims;
  template <class Pass, class Finish>
  std::size_t operator()(std::size_t cols, std::size_t g0, std::size_t g1, std::size_t rows_per_group,
                         std::size_t per_pass, Rows rows, Pass pass, Finish finish) const {
    const PassGrid grid(g0, g1, rows_per_group, per_pass);
    const Prefetcher pf = grid.start(rows, cols, -1);
    for (std::size_t j = 0; j < grid.units; ++j) {
      const std::size_t u = grid.units - 1 - j, g = g0 + u / grid.ppg, p = u % grid.ppg;
      if (!claims.claim()) {
        if (p + 1 != grid.ppg) finish(0, cols, g);  // stopped inside group g
        return j;
      }
      grid.run(pass, cols, g, p, p + 1 == grid.ppg, pf);
      if (p == 0) finish(0, cols, g);
    }
    return grid.units;
  }
};

// Adapts a kernel's group step done(c0, cn, g, buf, off) (FoldInto,
// StoreSums) to sweep: buf holds the chunk's raw sums, off(g) is the INT4
// offset to subtract.
template <class Done, class Off>
struct Step {
  const Done& done;
  const int32_t* buf;
  Off off;
  void operator()(std::size_t c0, std::size_t cn, std::size_t g) const { done(c0, cn, g, buf, off(g)); }
  [[gnu::always_inline]] void ahead(std::size_t c0, std::size_t cn, std::size_t g) const { done.ahead(c0, cn, g); }
  // The raw sums of an unfinished group (the front's partial group).
  void keep(std::size_t cn, int32_t* dst) const {
    for (std::size_t c = 0; c < cn; c += 8)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + c), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + c)));
  }
};
template <class Done, class Off>
Step(const Done&, const int32_t*, Off) -> Step<Done, Off>;

inline int32_t no_offset(std::size_t) { return 0; }

// The group step of the sums kernels: the chunk's exact sums, less the
// offset, into isum[(g - g0) * ld + c].
struct StoreSums {
  int32_t* isum;
  std::size_t ld, g0;
  void ahead(std::size_t, std::size_t, std::size_t) const {}
  void operator()(std::size_t c0, std::size_t cn, std::size_t g, const int32_t* buf, int32_t off) const {
    int32_t* row = isum + (g - g0) * ld + c0;
    const __m256i voff = _mm256_set1_epi32(off);
    for (std::size_t c = 0; c < cn; c += 8)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + c),
                          _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + c)), voff));
  }
};

// One task of a two-sided region over `cols` columns (a multiple of 8, at
// most kColChunk) of `units` passes: sums(done, order) runs a kernel's sum
// loop. The back task and a front task without `out` store group sums at
// isum[(g - first) * cols + c]; a front task with `out` zeroes it and folds its
// complete groups into it.
template <class Sums, class Fold>
std::size_t claimed_task(Sums sums, const Fold& fold_into, std::size_t cols, const RegionTask& task,
                         std::size_t units) {
  const Claims claims{task.taken, units};
  const StoreSums store{task.isum, cols, task.groups.first};
  if (task.back) return sums(store, Back{claims});
  if (task.out == nullptr) return sums(store, Front{claims, task.partial});
  zero_fill(task.out, cols);
  return sums(fold_into, Front{claims, task.partial});
}

// The one-token bodies of every level, over the level's sum loop:
// Level::sums(w, a, groups, cols, done, order) runs the group sums of `groups`
// over the fused columns `cols` (Whole or a region task's order),
// Level::Fold is its group step into the output, Level::kInt4RowsPerPass its
// INT4 pass.
template <class Level>
void columns_body(const QMatrix& w, QVector x, ColumnRange cols, float* out) {
  if (w.k < w.group_size) return zero_fill(out, cols.count);
  const int16_t* a = x.values.data();
  const std::size_t blocks_end = cols.count / 8 * 8;
  zero_fill(out, blocks_end);
  const typename Level::Fold fold{{out, w.scales.data(), x.scales.data(), w.n, cols.start}};
  Level::sums(w, a, {0, w.groups()}, {cols.start, blocks_end}, fold, Whole{});
  mm::tail(w, a, x.scales.data(), out, cols.start, blocks_end, cols.count);
}

template <class Level>
std::size_t region_body(const QMatrix& w, QVector x, ColumnRange cols, const RegionTask& task) {
  const int16_t* a = x.values.data();
  const auto sums = [&](const auto& done, auto order) { return Level::sums(w, a, task.groups, cols, done, order); };
  const std::size_t units = (task.groups.last - task.groups.first) *
                            mm::passes_per_group(w.bits, w.group_size, Level::kInt4RowsPerPass);
  return claimed_task(sums, typename Level::Fold{{task.out, w.scales.data(), x.scales.data(), w.n, cols.start}},
                      cols.count, task, units);
}

}  // namespace
}  // namespace talvek::tiles
