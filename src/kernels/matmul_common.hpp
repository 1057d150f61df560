// Scalar column arithmetic shared by the reference and the tails of the SIMD
// kernels, so that every path computes a column the same way.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/views.hpp"

namespace talvek::mm {
// Internal linkage: this header is compiled into files with different ISA
// flags, and one shared out-of-line copy could carry instructions the
// processor lacks.
namespace {

inline float bf16f(uint16_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v) << 16); }

// Exact group sums are formed modulo 2^32 (the true sum fits in 32 bits for
// the group sizes in use); uint32 arithmetic keeps the wrap defined.
inline int32_t int4_group_isum(const uint32_t* packed, const int16_t* a, std::size_t n_total, std::size_t c,
                               std::size_t k0, std::size_t gs) {
  uint32_t isum = 0;
  for (std::size_t kk = k0; kk < k0 + gs; ++kk) {
    const uint32_t word = packed[(kk / 8) * n_total + c];
    const int32_t w = static_cast<int32_t>((word >> (4 * (kk % 8))) & 0xF) - 8;
    isum += static_cast<uint32_t>(w * static_cast<int32_t>(a[kk]));
  }
  return static_cast<int32_t>(isum);
}

inline int32_t int8_group_isum(const int8_t* bytes, const int16_t* a, std::size_t n_total, std::size_t c,
                               std::size_t k0, std::size_t gs) {
  uint32_t isum = 0;
  for (std::size_t kk = k0; kk < k0 + gs; ++kk)
    isum += static_cast<uint32_t>(static_cast<int32_t>(bytes[kk * n_total + c]) * static_cast<int32_t>(a[kk]));
  return static_cast<int32_t>(isum);
}

// One column, unfused accumulation: acc = acc + factor * float(isum).
template <class Isum>
inline float column_unfused(const uint16_t* scales, const float* sa, std::size_t n_total, std::size_t c,
                            std::size_t groups, Isum isum_of) {
  float acc = 0.0f;
  for (std::size_t g = 0; g < groups; ++g) {
    const float factor = bf16f(scales[g * n_total + c]) * sa[g];
    const float prod = factor * static_cast<float>(isum_of(g));
    acc = acc + prod;
  }
  return acc;
}

// One column, fused accumulation: acc = fma(float(isum), factor, acc).
template <class Isum>
inline float column_fused(const uint16_t* scales, const float* sa, std::size_t n_total, std::size_t c,
                          std::size_t groups, Isum isum_of) {
  float acc = 0.0f;
  for (std::size_t g = 0; g < groups; ++g) {
    const float factor = bf16f(scales[g * n_total + c]) * sa[g];
    acc = std::fma(static_cast<float>(isum_of(g)), factor, acc);
  }
  return acc;
}

// Exact sum of group g of column col, at the matrix's width.
inline int32_t group_isum(const QMatrix& w, const int16_t* a, std::size_t col, std::size_t g) {
  const std::size_t gs = w.group_size;
  return w.int4() ? int4_group_isum(w.packed.data(), a, w.n, col, g * gs, gs)
                  : int8_group_isum(w.bytes(), a, w.n, col, g * gs, gs);
}

// Columns [c_begin, c_end) of the range that starts at column n_start, the
// unfused way (the columns past the last whole block of 8).
inline void tail(const QMatrix& w, const int16_t* a, const float* sa, float* out, std::size_t n_start,
                 std::size_t c_begin, std::size_t c_end) {
  for (std::size_t c = c_begin; c < c_end; ++c) {
    const std::size_t col = n_start + c;
    out[c] = column_unfused(w.scales.data(), sa, w.n, col, w.groups(),
                            [&](std::size_t g) { return group_isum(w, a, col, g); });
  }
}

// Exact group sums of `groups` for columns [c_begin, c_end) (relative to
// n_start): isum[(g - groups.first) * ld + c].
inline void tail_sums(const QMatrix& w, const int16_t* a, int32_t* isum, std::size_t ld, GroupRange groups,
                      std::size_t n_start, std::size_t c_begin, std::size_t c_end) {
  for (std::size_t g = groups.first; g < groups.last; ++g)
    for (std::size_t c = c_begin; c < c_end; ++c) isum[(g - groups.first) * ld + c] = group_isum(w, a, n_start + c, g);
}

// Continues one column's accumulation with groups [g0, g1) taken from isum, in
// the column's own manner (fused or unfused), exactly as the kernels do.
inline float fold_column(const int32_t* isum, std::size_t ld, const uint16_t* scales, const float* sa, float acc,
                         std::size_t g0, std::size_t g1, std::size_t n_total, std::size_t col, std::size_t c,
                         bool fused) {
  for (std::size_t g = g0; g < g1; ++g) {
    const float factor = bf16f(scales[g * n_total + col]) * sa[g];
    const float v = static_cast<float>(isum[(g - g0) * ld + c]);
    if (fused) {
      acc = std::fma(v, factor, acc);
    } else {
      const float prod = factor * v;
      acc = acc + prod;
    }
  }
  return acc;
}

// Sum of the activation integers of each group (modulo 2^32). The INT4 SIMD
// kernels multiply raw nibbles and subtract 8 * this sum once per group, which
// gives the same integer as subtracting 8 from every nibble.
inline void group_activation_sums(const int16_t* a, std::size_t groups, std::size_t gs, uint32_t* out) {
  for (std::size_t g = 0; g < groups; ++g) {
    uint32_t s = 0;
    for (std::size_t i = 0; i < gs; ++i) s += static_cast<uint32_t>(static_cast<int32_t>(a[g * gs + i]));
    out[g] = s;
  }
}

// Activation pairs of one run of 8 positions in the order the INT4 16-bit
// scheme multiplies them with the nibbles: (a[i], a[i+4]) for i = 0..3, as
// 32-bit values.
inline void int4_pairs(const int16_t* ap, int32_t* out) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(ap[i])) |
                                  (static_cast<uint32_t>(static_cast<uint16_t>(ap[i + 4])) << 16));
}

// The byte scheme's activation words of one run of 8 positions: each value
// split as a = 256 h + l (h its signed high byte, l its unsigned low byte),
// as {h of the even positions, l of the even, h of the odd, l of the odd},
// position 2j (2j + 1) in byte j of its word.
inline void int4_bytes(const int16_t* ap, int32_t* out) {
  uint32_t he = 0, le = 0, ho = 0, lo = 0;
  for (int j = 0; j < 4; ++j) {
    const auto ev = static_cast<uint16_t>(ap[2 * j]), od = static_cast<uint16_t>(ap[2 * j + 1]);
    he |= static_cast<uint32_t>(ev >> 8) << (8 * j);
    le |= static_cast<uint32_t>(ev & 0xFF) << (8 * j);
    ho |= static_cast<uint32_t>(od >> 8) << (8 * j);
    lo |= static_cast<uint32_t>(od & 0xFF) << (8 * j);
  }
  out[0] = static_cast<int32_t>(he);
  out[1] = static_cast<int32_t>(le);
  out[2] = static_cast<int32_t>(ho);
  out[3] = static_cast<int32_t>(lo);
}

inline int32_t load_i32(const int16_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Columns handled per sweep (bounds the stack buffer of group sums).
inline constexpr std::size_t kColChunk = 2048;
// Rows per pass (INT4: rows of 8 positions; INT8: rows of one position).
// Measured on the kernel benchmark (one expert's w13 and w2, streamed): fewer
// INT4 rows per pass keep fewer DRAM pages and prefetch streams open at once
// (8 rows: 0.75-0.85 of the read bandwidth, 16 rows: 0.65-0.74); the AVX2
// kernel streams better still with 4 (w2 serial +7-17 %, parallel +3-7 %),
// the AVX-512 ones gain nothing from it (-7 % to +3 %).
inline constexpr std::size_t kInt4RowsPerPass = 8;  // AVX-512; the most of any path
inline constexpr std::size_t kInt4RowsPerPassAvx2 = 4;
inline constexpr std::size_t kInt8RowsPerPass = 16;

// Columns per chunk of the batched kernels' sweep for n_tok tokens: all
// tokens' group sums over one chunk fit in 32768 words (a multiple of 64
// columns, at most kColChunk).
inline std::size_t batched_chunk(std::size_t n_tok) {
  const std::size_t c = (32768 / (n_tok == 0 ? 1 : n_tok)) / 64 * 64;
  return c < 64 ? 64 : c > kColChunk ? kColChunk : c;
}

// Passes over a group's rows: the unit of work the split's regions claim.
inline std::size_t passes_per_group(QBits bits, std::size_t gs, std::size_t int4_rows_per_pass) {
  const bool int4 = bits == QBits::Int4;
  const std::size_t rows = int4 ? gs / 8 : gs, per_pass = int4 ? int4_rows_per_pass : kInt8RowsPerPass;
  return (rows + per_pass - 1) / per_pass;
}

// Above this many groups the SIMD kernels compute group sums per tile instead
// of holding them on the stack.
inline constexpr std::size_t kMaxStackGroups = 1024;

}  // namespace
}  // namespace talvek::mm
