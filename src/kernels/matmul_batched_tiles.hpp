// The loop shared by the batched kernels of every instruction set (AVX2
// level; included by the AVX2 and AVX-512 files). Internal linkage, as in
// matmul_tiles_avx2.hpp.
#pragma once

#include "kernels/matmul_batched.hpp"
#include "kernels/matmul_tiles_avx2.hpp"

namespace talvek::tiles {
namespace {

// Calls f(std::integral_constant<int, TB>) for 1 <= tb <= Max.
template <int Max, class F>
inline void with_tokens(std::size_t tb, F f) {
  if constexpr (Max > 1) {
    if (tb < static_cast<std::size_t>(Max)) return with_tokens<Max - 1>(tb, f);
  }
  f(std::integral_constant<int, Max>{});
}

// A pass's sums of 8 columns into buf: stored by the first pass of a group,
// added by the others.
[[gnu::always_inline]] inline void keep_sums(int32_t* dst, __m256i v, bool first) {
  auto* d = reinterpret_cast<__m256i*>(dst);
  _mm256_storeu_si256(d, first ? v : _mm256_add_epi32(v, _mm256_loadu_si256(d)));
}

// Blocks of at most `max` tokens, as even as possible (7 tokens at most 6 a
// block: 4 and 3, not 6 and 1), so that every block reuses each register of
// weights about as often.
struct TokenBlocks {
  std::size_t left_tokens, left_blocks;
  TokenBlocks(std::size_t n_tok, std::size_t max) : left_tokens(n_tok), left_blocks((n_tok + max - 1) / max) {}
  // Size of the next block.
  std::size_t next() {
    const std::size_t tb = (left_tokens + left_blocks - 1) / left_blocks;
    left_tokens -= tb;
    --left_blocks;
    return tb;
  }
};

// Runs a batched kernel over the columns `cols` of w: zeroes
// every token's fused columns, sweeps the rows (pass(c0, cn, r0, r1, first,
// pf) does every token's sums of a pass into buf[t * chunk + c]), folds each
// group's sums into every token's output with Fold::fold(out, buf, scale_row,
// cn, sa, offset), and computes the remaining columns per token as the
// one-token kernel does.
template <class Fold, class Pass>
void batched_sweep(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                   int32_t* buf, std::size_t per_pass, Pass pass) {
  const bool int4 = w.int4();
  const uint32_t* packed = w.packed.data();
  const uint16_t* scales = w.scales.data();
  const std::size_t k = w.k, n_total = w.n, n_start = cols.start, n_count = cols.count, gs = w.group_size;
  const std::size_t n_tok = in.n_tok;
  if (k < gs) {
    for (std::size_t t = 0; t < n_tok; ++t) zero_fill(out + t * ldo, n_count);
    return;
  }
  const std::size_t groups = k / gs, chunk = mm::batched_chunk(n_tok), blocks_end = n_count / 8 * 8;
  for (std::size_t t = 0; t < n_tok; ++t) zero_fill(out + t * ldo, blocks_end);
  const auto* group_sums = int4 ? reinterpret_cast<const uint32_t*>(in.prep + n_tok * (k / 8) * 4) : nullptr;
  struct Finish {
    const BatchedInput& in;
    const uint16_t* scales;
    float* out;
    const int32_t* buf;
    const uint32_t* group_sums;
    std::size_t ldo, n_total, n_start, chunk, groups;
    [[gnu::always_inline]] void ahead(std::size_t c0, std::size_t cn, std::size_t g) const {
      prefetch_scales(scales, n_total, n_start + c0, cn, g);
    }
    void operator()(std::size_t c0, std::size_t cn, std::size_t g) const {
      const uint16_t* srow = scales + g * n_total + n_start + c0;
      for (std::size_t t = 0; t < in.n_tok; ++t) {
        const int32_t off = group_sums ? static_cast<int32_t>(8u * group_sums[t * groups + g]) : 0;
        Fold::fold(out + t * ldo + c0, buf + t * chunk, srow, cn, in.sa[t * groups + g], off);
      }
    }
  } finish{in, scales, out, buf, group_sums, ldo, n_total, n_start, chunk, groups};
  const auto* bytes = reinterpret_cast<const int8_t*>(packed);
  const Rows rows = int4 ? Rows{packed + n_start, n_total * 4, 4} : Rows{bytes + n_start, n_total, 1};
  sweep(blocks_end, 0, groups, int4 ? gs / 8 : gs, per_pass, rows, pass, finish, chunk);
  for (std::size_t t = 0; t < n_tok; ++t)
    mm::tail(w, in.a + t * k, in.sa + t * groups, out + t * ldo, n_start, blocks_end, n_count);
}

}  // namespace
}  // namespace talvek::tiles
