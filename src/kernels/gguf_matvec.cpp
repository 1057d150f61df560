/*
 * Computes products of GGML-quantized weight matrices with activations stored as int16 blocks of
 * 32 values, each block with an f32 scale and an int32 sum. The scalar bodies in ref add each
 * block's integer products into eight lanes, scale them by fused multiply-adds and sum the lanes
 * in lane_sum's order, so their rounding follows the lane split the vector kernels use. The kernel
 * tables map instruction sets to the AVX2 and AVX-512 bodies. gguf_matvec_int and gguf_matmul_int
 * check sizes, pick a body and fall back to per-token or f32 paths; gguf_matmul_int also splits
 * rows into chunks that may run on the pool.
 */
#include "kernels/gguf_matvec.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/errors.hpp"
#include "core/pool.hpp"
#include "kernels/act_quant.hpp"
#include "kernels/gguf_common.hpp"

namespace talvek {

namespace ref {

namespace {
// Lane l of a 32-value block holds values 2l, 2l+1, 16+2l, 17+2l.
template <class W>
void lane_sums(W weight, const int16_t* x, int32_t* isum) {
  // Lane l sums the products of four values, 2l, 2l+1, 16+2l and 17+2l; lane 3, for example, takes
  // values 6, 7, 22 and 23. The sum is kept unsigned so that any overflow wraps instead of being
  // undefined, and the cast back yields the two's-complement result.
  for (int l = 0; l < 8; ++l) {
    uint32_t s = 0;
    for (int v : {2 * l, 2 * l + 1, 16 + 2 * l, 17 + 2 * l})
      s += static_cast<uint32_t>(weight(v) * static_cast<int32_t>(x[v]));
    isum[l] = static_cast<int32_t>(s);
  }
}

// Lane l of a Q6_K block holds values 4l .. 4l+3 (lanes 0-3 lie under one
// 16-value scale, 4-7 under the next).
template <class W>
void lane_sums_q6(W weight, const int16_t* x, int32_t* isum) {
  // Lane 5, for example, takes values 20-23. Lanes 0-3 cover values 0-15 and lanes 4-7 cover
  // values 16-31, so each half of the lanes can take its own scale.
  for (int l = 0; l < 8; ++l) {
    uint32_t s = 0;
    for (int v = 4 * l; v < 4 * l + 4; ++v) s += static_cast<uint32_t>(weight(v) * static_cast<int32_t>(x[v]));
    isum[l] = static_cast<int32_t>(s);
  }
}

// Each lane gets a single rounding per block, since fma fuses the multiply and the add.
void add_lanes(float* lanes, const int32_t* isum, float factor) {
  for (int l = 0; l < 8; ++l) lanes[l] = std::fma(static_cast<float>(isum[l]), factor, lanes[l]);
}
}  // namespace

void matvec_q8_0(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t blocks = cols / 32;
  for (std::size_t r = 0; r < rows; ++r) {
    // A Q8_0 block is 34 bytes: an f16 scale followed by 32 int8 values. Columns past the last
    // full block of 32 are ignored.
    const uint8_t* row = w + r * blocks * gg::kQ8Bytes;
    float lanes[8] = {};
    for (std::size_t j = 0; j < blocks; ++j) {
      const uint8_t* b = row + j * gg::kQ8Bytes;
      int32_t isum[8];
      lane_sums([&](int v) { return static_cast<int32_t>(static_cast<int8_t>(b[2 + v])); }, xq + 32 * j, isum);
      add_lanes(lanes, isum, gg::f16(b) * xs[j]);
    }
    out[r] = gg::lane_sum(lanes) - 0.0f;
  }
}

// Nibbles are stored unsigned (0-15), and the weight is d x (q - 8). The lanes therefore sum d x s
// x q x x, and the term d x 8 x s x S, with S the block's activation sum, is collected apart and
// subtracted at the end.
void matvec_q4_0(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t blocks = cols / 32;
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * blocks * gg::kQ4Bytes;
    float lanes[8] = {}, corr = 0.0f;
    for (std::size_t j = 0; j < blocks; ++j) {
      const uint8_t* b = row + j * gg::kQ4Bytes;
      const uint8_t* qs = b + 2;
      int32_t isum[8];
      // Values 0-15 are the low nibbles of bytes 0-15, and values 16-31 are the high nibbles of
      // the same bytes.
      lane_sums([&](int v) { return static_cast<int32_t>(v < 16 ? qs[v] & 0x0F : qs[v - 16] >> 4); }, xq + 32 * j,
                isum);
      const float d = gg::f16(b);
      add_lanes(lanes, isum, d * xs[j]);
      // The products are taken in the order ((d x 8) x s) x S so that the vector kernels, which
      // multiply in that same order, round the same way.
      const float c = ((d * 8.0f) * xs[j]) * static_cast<float>(xsum[j]);
      corr = corr + c;
    }
    out[r] = gg::lane_sum(lanes) - corr;
  }
}

// Q4_K and Q5_K: super-blocks of 256 with packed 6-bit scales and mins;
// value(blk, k, v) is value v of sub-block k.
template <std::size_t kBytes, class Value>
void matvec_k_scale_min(const GgmlMatrix& m, const BlockActivation& x, float* out, Value value) {
  // Each super-block of 256 values holds d at byte 0, dmin at byte 2 and packed scales and mins at
  // bytes 4-15. Sub-block k contributes d x sc x q to the lanes and dmin x m x s x S to the
  // correction.
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t supers = cols / 256;
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * supers * kBytes;
    float lanes[8] = {}, corr = 0.0f;
    for (std::size_t b = 0; b < supers; ++b) {
      const uint8_t* blk = row + b * kBytes;
      const float d = gg::f16(blk), dmin = gg::f16(blk + 2);
      for (int k = 0; k < 8; ++k) {
        uint8_t sc, mn;
        ggml::k_scale_min(blk + 4, k, sc, mn);
        // j indexes the 32-value activation block; super-block 2, sub-block 5 is block 21.
        const std::size_t j = 8 * b + static_cast<std::size_t>(k);
        int32_t isum[8];
        lane_sums([&](int v) { return value(blk, k, v); }, xq + 32 * j, isum);
        add_lanes(lanes, isum, (d * static_cast<float>(sc)) * xs[j]);
        const float c = ((dmin * static_cast<float>(mn)) * xs[j]) * static_cast<float>(xsum[j]);
        corr = corr + c;
      }
    }
    out[r] = gg::lane_sum(lanes) - corr;
  }
}

void matvec_q4_k(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  matvec_k_scale_min<gg::kQ4KBytes>(m, x, out, [](const uint8_t* blk, int k, int v) {
    // Sub-blocks 2i and 2i+1 share the 32 bytes at 16 + 32i: even k takes the low nibbles and odd
    // k the high ones. For k = 3, the bytes start at 48 and the shift is 4.
    const uint8_t* q = blk + 16 + 32 * (k / 2);
    return static_cast<int32_t>((q[v] >> (4 * (k % 2))) & 0x0F);
  });
}

void matvec_q5_k(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  matvec_k_scale_min<gg::kQ5KBytes>(m, x, out, [](const uint8_t* blk, int k, int v) {
    // The fifth bit of value v in sub-block k is bit k of qh[v]. The low four bits come from the
    // bytes at 48 + 32(k/2). For k = 5, that is the high nibble of bytes 112 onward and bit 5 of
    // qh[v].
    const uint8_t* qh = blk + 16;
    const uint8_t* q = blk + 48 + 32 * (k / 2);
    return static_cast<int32_t>(((q[v] >> (4 * (k % 2))) & 0x0F) | ((qh[v] >> k) & 1) << 4);
  });
}

void matvec_q6_k(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t supers = cols / 256;
  for (std::size_t r = 0; r < rows; ++r) {
    // A Q6_K super-block holds ql (128 bytes) at 0, qh (64 bytes) at 128, sixteen int8 scales at
    // 192 and d at 208. The 6-bit values minus 32 are signed, so there is no correction term.
    const uint8_t* row = w + r * supers * gg::kQ6KBytes;
    float lanes[8] = {};
    for (std::size_t b = 0; b < supers; ++b) {
      const uint8_t* blk = row + b * gg::kQ6KBytes;
      const auto* sc = reinterpret_cast<const int8_t*>(blk + 192);
      const float d = gg::f16(blk + 208);
      for (int q = 0; q < 8; ++q) {
        // Sub-block q lies in half h. Its low bits come from the ql bytes at 64h + 32(k%2), in the
        // nibble chosen by k/2, and its high two bits from bits 2k of qh. For q = 6, h = 1 and k =
        // 2, which gives the high nibbles at 64 and bits 4-5 at 160.
        const int h = q / 4, k = q % 4;
        const uint8_t* ql = blk + 64 * h + 32 * (k % 2);
        const uint8_t* qh = blk + 128 + 32 * h;
        const std::size_t j = 8 * b + static_cast<std::size_t>(q);
        int32_t isum[8];
        lane_sums_q6(
            [&](int v) {
              return static_cast<int32_t>(((ql[v] >> (4 * (k / 2))) & 0x0F) | ((qh[v] >> (2 * k)) & 3) << 4) - 32;
            },
            xq + 32 * j, isum);
        // Each 16-value scale covers one half of the lanes: sc[2q] applies to lanes 0-3 and
        // sc[2q+1] to lanes 4-7.
        const float f0 = (d * static_cast<float>(sc[2 * q])) * xs[j];
        const float f1 = (d * static_cast<float>(sc[2 * q + 1])) * xs[j];
        for (int l = 0; l < 8; ++l) lanes[l] = std::fma(static_cast<float>(isum[l]), l < 4 ? f0 : f1, lanes[l]);
      }
    }
    out[r] = gg::lane_sum(lanes) - 0.0f;
  }
}

}  // namespace ref

// Each table maps an instruction set to a body under the given name. Q8_0's matvec table lists no
// Avx512Vnni entry.
const KernelTable<GgmlMatvecFn> kGgufMatvecQ8_0("gguf_matvec.q8_0", {
                                                                       {Isa::Avx2, &avx2::matvec_q8_0},
                                                                       {Isa::Avx512, &avx512::matvec_q8_0},
                                                                   });
const KernelTable<GgmlMatvecFn> kGgufMatvecQ4_0("gguf_matvec.q4_0", {
                                                                       {Isa::Avx2, &avx2::matvec_q4_0},
                                                                       {Isa::Avx512, &avx512::matvec_q4_0},
                                                                       {Isa::Avx512Vnni, &avx512vnni::matvec_q4_0},
                                                                   });
const KernelTable<GgmlMatvecFn> kGgufMatvecQ4_K("gguf_matvec.q4_k", {
                                                                       {Isa::Avx2, &avx2::matvec_q4_k},
                                                                       {Isa::Avx512, &avx512::matvec_q4_k},
                                                                       {Isa::Avx512Vnni, &avx512vnni::matvec_q4_k},
                                                                   });

namespace {
// The batched form of the AVX2 level, which has no body of its own: each
// token in turn through the one-token body, over a chunk of rows that stays
// in cache.
template <GgmlMatvecFn One>
void each_token(const GgmlMatrix& w, const BlockBatch& x, float* out, std::size_t ldo) {
  // Token t's outputs start at out + t x ldo. x.token(t, cols) gives that token's blocks.
  for (std::size_t t = 0; t < x.tokens; ++t) One(w, x.token(t, w.cols), out + t * ldo);
}
}  // namespace

const KernelTable<GgmlMatmulFn> kGgufMatmulQ8_0("gguf_matmul.q8_0",
                                                {
                                                    {Isa::Avx2, &each_token<&avx2::matvec_q8_0>},
                                                    {Isa::Avx512, &avx512::matmul_q8_0},
                                                    {Isa::Avx512Vnni, &avx512vnni::matmul_q8_0},
                                                });
const KernelTable<GgmlMatmulFn> kGgufMatmulQ4_0("gguf_matmul.q4_0",
                                                {
                                                    {Isa::Avx2, &each_token<&avx2::matvec_q4_0>},
                                                    {Isa::Avx512, &avx512::matmul_q4_0},
                                                    {Isa::Avx512Vnni, &avx512vnni::matmul_q4_0},
                                                });
const KernelTable<GgmlMatmulFn> kGgufMatmulQ4_K("gguf_matmul.q4_k",
                                                {
                                                    {Isa::Avx2, &each_token<&avx2::matvec_q4_k>},
                                                    {Isa::Avx512, &avx512::matmul_q4_k},
                                                    {Isa::Avx512Vnni, &avx512vnni::matmul_q4_k},
                                                });

namespace {
// For each 32-value block, S is the sum of its int16 values, which the Q4_0 and K corrections
// multiply. The sum is kept unsigned so overflow wraps.
void add_sums(std::span<const int16_t> q, std::span<int32_t> sums) {
  for (std::size_t j = 0; j < sums.size(); ++j) {
    uint32_t s = 0;
    for (std::size_t i = 0; i < 32; ++i) s += static_cast<uint32_t>(static_cast<int32_t>(q[32 * j + i]));
    sums[j] = static_cast<int32_t>(s);
  }
}
}  // namespace

void gguf_quantize_blocks(std::span<const float> x, std::span<int16_t> q, std::span<float> scales,
                          std::span<int32_t> sums) {
  // There must be one sum per scale, that is, one per 32-value block.
  TALVEK_CHECK_EQ(sums.size(), scales.size());
  quantize_activation_int16_f32(x, 32, q, scales);
  add_sums(q, sums);
}

void gguf_quantize_blocks(std::span<const uint16_t> x, std::span<int16_t> q, std::span<float> scales,
                          std::span<int32_t> sums) {
  TALVEK_CHECK_EQ(sums.size(), scales.size());
  quantize_activation_int16(x, 32, q, scales);
  add_sums(q, sums);
}

void gguf_matvec_f32(const GgmlMatrix& w, std::span<const float> x, std::span<float> out) {
  const GgmlTypeTraits& t = ggml_traits(w.type);
  TALVEK_CHECK(t.decode != nullptr, "GGUF matvec not implemented for {}", t.name);
  const std::size_t rows = w.rows, cols = w.cols;
  const uint64_t be = t.block_elems, bb = t.block_bytes;
  const std::size_t blocks = cols / be, row_bytes = blocks * bb;
  // The last byte of the last row must lie inside the data. Skipping this check for empty shapes
  // avoids computing 0 - 1.
  if (rows > 0 && row_bytes > 0) TALVEK_CHECK_INDEX(rows * row_bytes - 1, w.data.size());
  TALVEK_CHECK(x.size() >= cols, "activation has {} values, the matrix {} columns", x.size(), cols);
  // out must hold the rows entries; the check passes trivially when there are no rows.
  TALVEK_CHECK_INDEX(rows == 0 ? 0 : rows - 1, rows == 0 ? 1 : out.size());
  float buf[256];
  // Types with one element per block decode 256 values per call, while blocked types decode one
  // block per call. For example, with be = 32 each step decodes 32 values from the block at i /
  // 32.
  const uint64_t per = be == 1 ? 256 : be;
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w.data.data() + r * row_bytes;
    float sum = 0.0f;
    for (std::size_t i = 0; i < blocks * be; i += per) {
      // With be = 1, the last step decodes only the values that remain.
      const std::size_t m = std::min<std::size_t>(per, blocks * be - i);
      t.decode(row + i / be * bb, m / be, buf);
      for (std::size_t k = 0; k < m; ++k) {
        const float p = buf[k] * x[i + k];
        sum = sum + p;
      }
    }
    out[r] = sum;
  }
}

bool gguf_int_kernel_active(GgmlType t) {
  const GgmlTypeTraits& row = ggml_traits(t);
  // The integer path is active only when the type has a matvec table and that table has a body
  // available.
  return row.matvec != nullptr && row.matvec->available();
}

void gguf_matvec_int(const GgmlMatrix& w, const BlockActivation& x, std::span<float> out) {
  const GgmlTypeTraits& t = ggml_traits(w.type);
  TALVEK_CHECK(out.size() >= w.rows, "output has {} values, the matrix {} rows", out.size(), w.rows);
  const auto kernel = t.matvec != nullptr ? t.matvec->find() : KernelTable<GgmlMatvecFn>::Choice{};
  if (!kernel) {
    // The activation rebuilt from its blocks, through the generic product.
    std::vector<float> xf(x.values.size());
    for (std::size_t i = 0; i < xf.size(); ++i) xf[i] = static_cast<float>(x.values[i]) * x.scales[i / 32];
    return gguf_matvec_f32(w, xf, out);
  }
  const uint64_t be = t.block_elems;
  // With fewer columns than one block, there is no full block to multiply, so every output is 0.
  if (w.cols < be) {
    for (std::size_t r = 0; r < w.rows; ++r) out[r] = 0.0f;
    return;
  }
  const std::size_t row_bytes = w.cols / be * t.block_bytes;
  if (w.rows > 0) TALVEK_CHECK_INDEX(w.rows * row_bytes - 1, w.data.size());
  // The activation must supply values for all full blocks, plus one scale and one sum per 32
  // columns.
  TALVEK_CHECK(x.values.size() >= w.cols / be * be && x.scales.size() >= w.cols / 32 && x.sums.size() >= w.cols / 32,
               "activation blocks ({} values) do not cover {} columns", x.values.size(), w.cols);
  (*kernel)(w, x, out.data());
}

std::size_t gguf_chunk_rows(std::size_t row_bytes) {
  // About 16 KiB of blocks: a chunk and the tokens' activation blocks it
  // meets stay within L1 and L2 while the tokens pass over it.
  constexpr std::size_t kChunkBytes = 16 * 1024;
  // Rows are rounded down to a multiple of 4, with at least 4. For example, 2304-byte rows give
  // 16384 / 2304 = 7, rounded to 4; 1152-byte rows give 14, rounded to 12.
  const std::size_t rows = row_bytes == 0 ? 4 : kChunkBytes / row_bytes;
  return std::max<std::size_t>(4, rows / 4 * 4);
}

void gguf_matmul_int(const GgmlMatrix& w, const BlockBatch& x, std::span<float> out, bool parallel) {
  const GgmlTypeTraits& t = ggml_traits(w.type);
  const std::size_t n = x.tokens, rows = w.rows;
  // The check guards n x rows against overflow before it is used as the output size; token i's
  // outputs occupy out[i x rows .. i x rows + rows).
  TALVEK_CHECK(n == 0 || rows <= SIZE_MAX / n, "sizes overflow: {} tokens x {} rows", n, rows);
  TALVEK_CHECK(out.size() >= n * rows, "output has {} values, {} tokens x {} rows need {}", out.size(), n, rows,
               n * rows);
  if (n == 0 || rows == 0) return;
  const uint64_t be = t.block_elems;
  // A type with no full block or no integer table takes gguf_matvec_int for each token, which
  // handles zeros and fallbacks.
  if (w.cols < be || t.matvec == nullptr) {
    for (std::size_t i = 0; i < n; ++i) gguf_matvec_int(w, x.token(i, w.cols), out.subspan(i * rows, rows));
    return;
  }
  const std::size_t blocks32 = w.cols / 32;
  TALVEK_CHECK(n <= SIZE_MAX / w.cols && x.values.size() >= n * w.cols && x.scales.size() >= n * blocks32 &&
                   x.sums.size() >= n * blocks32,
               "activation blocks ({} values) do not cover {} tokens x {} columns", x.values.size(), n, w.cols);
  const std::size_t row_bytes = w.cols / be * t.block_bytes;
  // n x rows was checked before, but rows x row_bytes rests on the data's own size.
  TALVEK_CHECK_INDEX(rows * row_bytes - 1, w.data.size());
  const auto kernel = t.matmul != nullptr ? t.matmul->find() : KernelTable<GgmlMatmulFn>::Choice{};
  if (!kernel) {
    for (std::size_t i = 0; i < n; ++i) gguf_matvec_int(w, x.token(i, w.cols), out.subspan(i * rows, rows));
    return;
  }
  // One token takes the one-token kernel, in as many parts as the pool has
  // threads when parallel: through the batched bodies it ran at 0.51-0.66 of
  // the loop's speed (bench_gguf --batch 2,4,8 --batch-only: calls of 2 tokens
  // went from 0.64 to 0.98 of the loop, of 8 tokens from 0.73 to 1.07 for
  // Q4_K, from 0.61 to 0.99 for Q8_0, since most of their experts meet one token).
  const bool one = n == 1;
  const std::size_t threads = parallel ? std::max<std::size_t>(pool::num_threads(), 1) : 1;
  // For one token, rows are split into about 4 x threads parts, each a multiple of 4. For example,
  // 4096 rows with 8 threads give (4096 + 31) / 32 x 4 = 512 rows, which makes 8 chunks.
  const std::size_t chunk = one ? std::max<std::size_t>(4, (rows + 4 * threads - 1) / (4 * threads) * 4)
                                : gguf_chunk_rows(row_bytes),
                    chunks = (rows + chunk - 1) / chunk;
  const auto run = [&](std::size_t c) {
    // The last chunk takes the rows that remain, which may be fewer than chunk.
    const std::size_t r0 = c * chunk, nr = std::min(chunk, rows - r0);
    // Each part is a view of rows r0 .. r0 + nr - 1. The batched body writes to out + r0 with a
    // row distance of rows, so token t's row r0 + i lands at t x rows + r0 + i.
    const GgmlMatrix part{w.type, w.data.subspan(r0 * row_bytes, nr * row_bytes), nr, w.cols};
    if (one)
      gguf_matvec_int(part, x.token(0, w.cols), out.subspan(r0, nr));
    else
      (*kernel)(part, x, out.data() + r0, rows);
  };
  // The pool is used only when there is more than one chunk to share.
  if (parallel && chunks > 1)
    pool::parallel_for(0, chunks, run);
  else
    for (std::size_t c = 0; c < chunks; ++c) run(c);
}

}  // namespace talvek
