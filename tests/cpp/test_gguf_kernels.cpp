// The integer kernels over GGML blocks: every SIMD level gives the scalar
// reference's bits; the integer products agree with the generic f32 product
// of the same blocks within the activation's quantization error; the
// expert forward and the GGUF-derived conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kernels/ggml_types.hpp"
#include "helpers.hpp"
#include "kernels/gguf_matvec.hpp"
#include "weights/gguf_cache.hpp"
#include "weights/quantize.hpp"
#include "weights/cpu_layout.hpp"

using namespace talvek;

namespace {

std::vector<uint8_t> random_blocks(GgmlType t, std::size_t blocks, uint32_t seed) {
  return test::random_ggml_blocks(t, blocks, seed);
}

struct Activation {
  std::vector<float> x;
  AVec<int16_t> q;
  AVec<float> s;
  AVec<int32_t> sums;
  explicit Activation(std::size_t n, uint32_t seed) : x(test::random_f32(n, seed, 2.0f)), q(n), s(n / 32), sums(n / 32) {
    if (n >= 64)
      for (std::size_t i = 32; i < 64; ++i) x[i] = 0.0f;  // an all-zero block
    requantize();
  }
  void requantize() { gguf_quantize_blocks(x, q, s, sums); }
};

// The types with integer kernels, each with its table.
const GgmlType kIntTypes[] = {GgmlType::Q8_0, GgmlType::Q4_0, GgmlType::Q4_K};

GgmlMatrix matrix(GgmlType t, std::span<const uint8_t> w, std::size_t rows, std::size_t cols) {
  return {t, w, rows, cols};
}

// Every row of every type's table, called directly and through the entry
// point with the kernels capped at each level.
TEST(GgufKernels, EverySimdLevelGivesTheReferenceBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  using RefFn = void (*)(const GgmlMatrix&, const BlockActivation&, float*);
  const std::pair<GgmlType, RefFn> refs[] = {
      {GgmlType::Q8_0, &ref::matvec_q8_0}, {GgmlType::Q4_0, &ref::matvec_q4_0}, {GgmlType::Q4_K, &ref::matvec_q4_k}};
  for (const auto& [type, ref_fn] : refs) {
    const KernelTable<GgmlMatvecFn>& table = *ggml_traits(type).matvec;
    // Widths with a last group of fewer than 8 blocks, rows past the last group of 4.
    for (std::size_t cols : {96u, 160u, 256u, 768u, 2048u}) {
      if (cols % ggml_block_elems(type) != 0) continue;
      const std::size_t rows = 13, blocks = rows * cols / ggml_block_elems(type);
      const auto w = random_blocks(type, blocks, static_cast<uint32_t>(cols) + static_cast<uint32_t>(type));
      const Activation a(cols, 5);
      const BlockActivation x{a.q, a.s, a.sums};
      const GgmlMatrix m = matrix(type, w, rows, cols);
      std::vector<float> want(rows), got(rows);
      ref_fn(m, x, want.data());
      for (Isa isa : test::vector_levels()) {
        const GgmlMatvecFn* fn = table.row(isa);
        if (fn == nullptr) continue;
        std::fill(got.begin(), got.end(), -1.0f);
        (*fn)(m, x, got.data());
        for (std::size_t r = 0; r < rows; ++r)
          ASSERT_TRUE(test::same_bits(got[r], want[r]))
              << ggml_type_name(type) << " cols " << cols << " row " << r << " " << isa_name(isa);
      }
      test::for_each_isa([&](Isa isa) {
        std::fill(got.begin(), got.end(), -1.0f);
        gguf_matvec_int(m, x, got);
        for (std::size_t r = 0; r < rows; ++r) ASSERT_TRUE(test::same_bits(got[r], want[r])) << isa_name(isa);
      });
    }
  }
}

// A batch of activations, token after token.
struct Tokens {
  std::vector<Activation> each;
  AVec<int16_t> q;
  AVec<float> s;
  AVec<int32_t> sums;
  Tokens(std::size_t n, std::size_t cols, uint32_t seed) {
    for (std::size_t t = 0; t < n; ++t) {
      each.emplace_back(cols, seed + static_cast<uint32_t>(t));
      q.insert(q.end(), each.back().q.begin(), each.back().q.end());
      s.insert(s.end(), each.back().s.begin(), each.back().s.end());
      sums.insert(sums.end(), each.back().sums.begin(), each.back().sums.end());
    }
    if (n > 1)  // token 1 at the extremes, where a lost carry would show
      for (std::size_t i = 0; i < cols; ++i) q[cols + i] = static_cast<int16_t>(i % 3 ? 32767 : -32768);
    if (n > 1)
      for (std::size_t j = 0; j < cols / 32; ++j) {
        int32_t sum = 0;
        for (std::size_t i = 0; i < 32; ++i) sum += q[cols + 32 * j + i];
        sums[cols / 32 + j] = sum;
      }
  }
  BlockBatch batch() const { return {q, s, sums, each.size()}; }
};

// The batched product: every token gets the bits of the one-token product on
// it alone, through every row of every type's batched table and through the
// entry point under every cap, serially and with the chunks on the pool.
// Rows span several chunks and end inside a group of four; widths include a
// partial step of eight blocks after whole ones (160, 1408), token counts
// blocks of four tokens followed by one, two or three.
TEST(GgufKernels, BatchedProductGivesEveryTokenItsOneTokenBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  for (GgmlType type : kIntTypes) {
    const KernelTable<GgmlMatmulFn>& table = *ggml_traits(type).matmul;
    for (std::size_t cols : {96u, 160u, 256u, 768u, 1408u, 2048u}) {
      if (cols % ggml_block_elems(type) != 0) continue;
      const std::size_t rows = 2 * gguf_chunk_rows(cols / ggml_block_elems(type) * ggml_block_bytes(type)) + 7;
      const auto w = random_blocks(type, rows * cols / ggml_block_elems(type), 40 + static_cast<uint32_t>(cols));
      const GgmlMatrix m = matrix(type, w, rows, cols);
      for (std::size_t n : {1u, 2u, 3u, 5u, 6u, 7u, 9u}) {
        const Tokens toks(n, cols, 100 + static_cast<uint32_t>(n));
        const BlockBatch x = toks.batch();
        std::vector<float> want(n * rows), got(n * rows);
        for (std::size_t t = 0; t < n; ++t) {
          const BlockActivation xt = x.token(t, cols);
          if (type == GgmlType::Q8_0) ref::matvec_q8_0(m, xt, want.data() + t * rows);
          if (type == GgmlType::Q4_0) ref::matvec_q4_0(m, xt, want.data() + t * rows);
          if (type == GgmlType::Q4_K) ref::matvec_q4_k(m, xt, want.data() + t * rows);
        }
        const auto check = [&](const char* how, Isa isa) {
          for (std::size_t i = 0; i < n * rows; ++i)
            ASSERT_TRUE(test::same_bits(got[i], want[i]))
                << ggml_type_name(type) << " cols " << cols << " tokens " << n << " token " << i / rows << " row "
                << i % rows << " " << how << " " << isa_name(isa);
        };
        for (Isa isa : test::vector_levels()) {
          const GgmlMatmulFn* fn = table.row(isa);
          if (fn == nullptr) continue;
          std::fill(got.begin(), got.end(), -1.0f);
          (*fn)(m, x, got.data(), rows);
          check("row", isa);
        }
        test::for_each_isa([&](Isa isa) {
          for (bool parallel : {false, true}) {
            std::fill(got.begin(), got.end(), -1.0f);
            gguf_matmul_int(m, x, got, parallel);
            check(parallel ? "parallel" : "serial", isa);
          }
        });
      }
    }
  }
}

TEST(GgufKernels, BatchedProductChecksItsSizes) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const std::size_t rows = 4, cols = 256;
  const auto w = random_blocks(GgmlType::Q4_0, rows * cols / 32, 8);
  const Tokens toks(3, cols, 9);
  std::vector<float> out(3 * rows, 5.0f);
  const BlockBatch x = toks.batch();
  const std::string short_out =
      test::internal_error_of([&] { gguf_matmul_int(matrix(GgmlType::Q4_0, w, rows, cols), x, std::span(out).first(11)); });
  EXPECT_NE(short_out.find("output has 11 values"), std::string::npos) << short_out;
  const BlockBatch short_x{x.values.first(3 * cols - 1), x.scales, x.sums, 3};
  EXPECT_NE(test::internal_error_of([&] { gguf_matmul_int(matrix(GgmlType::Q4_0, w, rows, cols), short_x, out); })
                .find("do not cover 3 tokens"),
            std::string::npos);
  EXPECT_NE(test::internal_error_of(
                [&] { gguf_matmul_int(matrix(GgmlType::Q4_0, std::span(w).first(100), rows, cols), x, out); })
                .find("index out of bounds"),
            std::string::npos);
  for (float v : out) EXPECT_EQ(v, 5.0f);
  // No tokens: nothing written; fewer columns than a block: zeros.
  gguf_matmul_int(matrix(GgmlType::Q4_0, w, rows, cols), {{}, {}, {}, 0}, {});
  gguf_matmul_int(matrix(GgmlType::Q4_K, {}, rows, 200), x, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(GgufKernels, IntegerProductsAgreeWithTheGenericProduct) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  for (GgmlType type : kIntTypes) {
    const std::size_t rows = 8, cols = 1024;
    const auto w = random_blocks(type, rows * cols / ggml_block_elems(type), 77);
    const Activation a(cols, 6);
    std::vector<float> integer(rows), generic(rows);
    gguf_matvec_int(matrix(type, w, rows, cols), {a.q, a.s, a.sums}, integer);
    gguf_matvec_f32(matrix(type, w, rows, cols), a.x, generic);
    double err = 0, norm = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      err += (integer[r] - generic[r]) * (integer[r] - generic[r]);
      norm += generic[r] * generic[r];
    }
    EXPECT_LT(std::sqrt(err / norm), 2e-4) << ggml_type_name(type);
  }
}

TEST(GgufKernels, EdgeCases) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  // Q4_0 nibbles all 8: the correction cancels the lanes.
  auto w = random_blocks(GgmlType::Q4_0, 4 * 8, 3);
  for (std::size_t b = 0; b < 32; ++b) std::memset(w.data() + b * 18 + 2, 0x88, 16);
  const Activation a(256, 9);
  std::vector<float> out(4, -1.0f);
  const BlockActivation x{a.q, a.s, a.sums};
  gguf_matvec_int(matrix(GgmlType::Q4_0, w, 4, 256), x, out);
  for (float v : out) EXPECT_NEAR(v, 0.0f, 1e-6f);
  // A block of the activation holding NaN or an infinity has a NaN scale:
  // every row of every type is NaN, on every level.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Activation b(1024, 10);
    b.x[70] = bad;
    b.requantize();
    EXPECT_TRUE(std::isnan(b.s[2]));
    for (GgmlType type : kIntTypes) {
      const auto wt = random_blocks(type, 8 * 1024 / ggml_block_elems(type), 78);
      test::for_each_isa([&](Isa isa) {
        std::vector<float> rows(8, 0.0f);
        gguf_matvec_int(matrix(type, wt, 8, 1024), {b.q, b.s, b.sums}, rows);
        for (float v : rows) EXPECT_TRUE(std::isnan(v)) << ggml_type_name(type) << " " << isa_name(isa) << " " << bad;
      });
    }
  }
  // Fewer columns than one block: zeros.
  std::vector<float> few(3, -1.0f);
  gguf_matvec_int(matrix(GgmlType::Q4_K, {}, 3, 200), x, few);
  for (float v : few) EXPECT_EQ(v, 0.0f);
  // A short weight buffer is an index error, before anything is read past it.
  EXPECT_NE(test::internal_error_of([&] { gguf_matvec_int(matrix(GgmlType::Q4_0, std::span(w).first(100), 4, 256), x, out); })
                .find("index out of bounds"),
            std::string::npos);
  // Types without a decoder.
  std::vector<float> xf(32, 1.0f);
  EXPECT_EQ(test::internal_error_of([&] { gguf_matvec_f32(matrix(GgmlType::Q4_1, w, 1, 32), xf, out); }),
            "GGUF matvec not implemented for Q4_1");
}

TEST(GgufConversion, MixedWidthsFollowEachHalfsConverter) {
  const uint64_t hidden = 128, inter = 64, gs = 32;
  const auto g = test::random_f32(inter * hidden, 1, 0.05f), u = test::random_f32(inter * hidden, 2, 0.05f),
             d = test::random_f32(hidden * inter, 3, 0.05f);
  const auto mixed = gguf_expert_from_f32(g, u, d, inter, hidden, gs, 4, 8);
  const auto all4 = gguf_expert_from_f32(g, u, d, inter, hidden, gs, 4, 4);
  const auto all8 = gguf_expert_from_f32(g, u, d, inter, hidden, gs, 8, 8);
  EXPECT_EQ(mixed.num_bits, 4);
  EXPECT_EQ(mixed.w2_bits, 8);
  EXPECT_EQ(mixed.w13_packed, all4.w13_packed);
  EXPECT_EQ(mixed.w13_scales, all4.w13_scales);
  EXPECT_EQ(mixed.w2_packed, all8.w2_packed);
  EXPECT_EQ(mixed.w2_scales, all8.w2_scales);
  // The f32 values are rounded to BF16 before quantization.
  std::vector<uint16_t> gb(g.size()), ub(u.size()), db(d.size());
  for (std::size_t i = 0; i < g.size(); ++i) gb[i] = f32_to_bf16(g[i]);
  for (std::size_t i = 0; i < u.size(); ++i) ub[i] = f32_to_bf16(u[i]);
  for (std::size_t i = 0; i < d.size(); ++i) db[i] = f32_to_bf16(d[i]);
  const auto direct = cpu_layout_int4(
      {quantize_int4(gb, inter, hidden, gs), quantize_int4(ub, inter, hidden, gs), quantize_int4(db, hidden, inter, gs)});
  EXPECT_EQ(direct.w13_packed, all4.w13_packed);
  EXPECT_EQ(direct.w2_packed, all4.w2_packed);
}

TEST(GgufConversion, BitWidthsPerType) {
  const struct {
    GgmlType type;
    unsigned bits;
    bool exact;
  } cases[] = {{GgmlType::Q4_K, 4, true},
               {GgmlType::Q5_K, 4, false},
               {GgmlType::Q6_K, 8, false},
               {GgmlType::Q8_0, 8, true},
               {GgmlType::BF16, 8, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ggml_traits(c.type).cpu_bits, c.bits) << ggml_type_name(c.type);
    EXPECT_EQ(ggml_traits(c.type).cpu_exact, c.exact) << ggml_type_name(c.type);
  }
}

}  // namespace
