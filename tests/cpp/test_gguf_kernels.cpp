// The integer kernels over GGML blocks: every SIMD level gives the scalar
// reference's bits; the integer products agree with the generic f32 product
// of the same blocks within the activation's quantization error; the
// expert forward and the GGUF-derived conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "compute/gguf_forward.hpp"
#include "formats/ggml_blocks.hpp"
#include "helpers.hpp"
#include "kernels/gguf_matvec.hpp"
#include "weights/gguf_cache.hpp"
#include "weights/quantize.hpp"

using namespace talvek;

namespace {

// Random blocks of a type whose f16 scale fields hold finite values.
std::vector<uint8_t> random_blocks(GgmlType t, std::size_t blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::size_t bb = ggml_block_bytes(t);
  std::vector<uint8_t> v(blocks * bb);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  // A finite f16 of magnitude 2^-10 .. 2^-5 and either sign.
  auto put_f16 = [&](uint8_t* p) {
    const uint32_t r = rng();
    const uint16_t h = static_cast<uint16_t>(((r & 1) << 15) | ((5 + (r >> 1) % 6) << 10) | ((r >> 8) & 0x3FF));
    std::memcpy(p, &h, 2);
  };
  for (std::size_t i = 0; i < blocks; ++i) {
    uint8_t* b = v.data() + i * bb;
    if (t == GgmlType::Q4_K) {
      put_f16(b);
      put_f16(b + 2);
    } else {
      put_f16(b);
    }
  }
  return v;
}

struct Activation {
  std::vector<float> x;
  AVec<int16_t> q;
  AVec<float> s;
  AVec<int32_t> sums;
  explicit Activation(std::size_t n, uint32_t seed) : x(test::random_f32(n, seed, 2.0f)), q(n), s(n / 32), sums(n / 32) {
    if (n >= 64) {
      for (std::size_t i = 32; i < 64; ++i) x[i] = 0.0f;  // an all-zero block
      x[70 % n] = std::numeric_limits<float>::quiet_NaN();
    }
    gguf_quantize_blocks(x, q, s, sums);
    for (float& v : x)
      if (std::isnan(v)) v = 0.0f;  // as quantized
  }
};

using KernelFn = void (*)(const uint8_t*, const int16_t*, const float*, const int32_t*, float*, std::size_t, std::size_t);

struct KernelCase {
  GgmlType type;
  KernelFn ref, avx2, avx512;
  KernelFn vnni;  // AVX-512 VNNI, where the type has one
};

const KernelCase kKernels[] = {
    {GgmlType::Q8_0, &ref::matvec_q8_0, &avx2::matvec_q8_0, &avx512::matvec_q8_0, nullptr},
    {GgmlType::Q4_0, &ref::matvec_q4_0, &avx2::matvec_q4_0, &avx512::matvec_q4_0, &avx512vnni::matvec_q4_0},
    {GgmlType::Q4_K, &ref::matvec_q4_k, &avx2::matvec_q4_k, &avx512::matvec_q4_k, &avx512vnni::matvec_q4_k},
};

TEST(GgufKernels, EverySimdLevelGivesTheReferenceBits) {
  if (!has_avx2_fma()) GTEST_SKIP();
  for (const auto& k : kKernels) {
    // Widths with a last group of fewer than 8 blocks, rows past the last group of 4.
    for (std::size_t cols : {96u, 160u, 256u, 768u, 2048u}) {
      if (cols % ggml_block_elems(k.type) != 0) continue;
      const std::size_t rows = 13, blocks = rows * cols / ggml_block_elems(k.type);
      const auto w = random_blocks(k.type, blocks, static_cast<uint32_t>(cols) + static_cast<uint32_t>(k.type));
      const Activation a(cols, 5);
      std::vector<float> want(rows), got(rows);
      k.ref(w.data(), a.q.data(), a.s.data(), a.sums.data(), want.data(), rows, cols);
      test::for_each_simd_level([&](SimdLevel lvl) {
        const bool vnni = lvl == SimdLevel::Avx512Vnni && k.vnni != nullptr;
        const KernelFn fn = lvl == SimdLevel::Avx2 ? k.avx2 : vnni ? k.vnni : k.avx512;
        std::fill(got.begin(), got.end(), -1.0f);
        fn(w.data(), a.q.data(), a.s.data(), a.sums.data(), got.data(), rows, cols);
        for (std::size_t r = 0; r < rows; ++r)
          ASSERT_TRUE(test::same_bits(got[r], want[r]))
              << ggml_type_name(k.type) << " cols " << cols << " row " << r << " " << simd_level_name(lvl);
        // Through the dispatching entry point too.
        std::fill(got.begin(), got.end(), -1.0f);
        gguf_matvec_int(k.type, w, a.q, a.s, a.sums, rows, cols, got);
        for (std::size_t r = 0; r < rows; ++r) ASSERT_TRUE(test::same_bits(got[r], want[r]));
      });
    }
  }
}

TEST(GgufKernels, IntegerProductsAgreeWithTheGenericProduct) {
  if (!has_avx2_fma()) GTEST_SKIP();
  for (const auto& k : kKernels) {
    const std::size_t rows = 8, cols = 1024;
    const auto w = random_blocks(k.type, rows * cols / ggml_block_elems(k.type), 77);
    const Activation a(cols, 6);
    std::vector<float> integer(rows), generic(rows);
    gguf_matvec_int(k.type, w, a.q, a.s, a.sums, rows, cols, integer);
    gguf_matvec_f32(k.type, w, a.x, rows, cols, generic);
    double err = 0, norm = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      err += (integer[r] - generic[r]) * (integer[r] - generic[r]);
      norm += generic[r] * generic[r];
    }
    EXPECT_LT(std::sqrt(err / norm), 2e-4) << ggml_type_name(k.type);
  }
}

TEST(GgufKernels, EdgeCases) {
  if (!has_avx2_fma()) GTEST_SKIP();
  // Q4_0 nibbles all 8: the correction cancels the lanes.
  auto w = random_blocks(GgmlType::Q4_0, 4 * 8, 3);
  for (std::size_t b = 0; b < 32; ++b) std::memset(w.data() + b * 18 + 2, 0x88, 16);
  const Activation a(256, 9);
  std::vector<float> out(4, -1.0f);
  gguf_matvec_int(GgmlType::Q4_0, w, a.q, a.s, a.sums, 4, 256, out);
  for (float v : out) EXPECT_NEAR(v, 0.0f, 1e-6f);
  // Fewer columns than one block: zeros.
  std::vector<float> few(3, -1.0f);
  gguf_matvec_int(GgmlType::Q4_K, {}, a.q, a.s, a.sums, 3, 200, few);
  for (float v : few) EXPECT_EQ(v, 0.0f);
  // A short weight buffer is an index error, before anything is read past it.
  EXPECT_NE(test::internal_error_of([&] { gguf_matvec_int(GgmlType::Q4_0, std::span(w).first(100), a.q, a.s, a.sums, 4, 256, out); })
                .find("index out of bounds"),
            std::string::npos);
  // Types without a decoder.
  std::vector<float> xf(32, 1.0f);
  EXPECT_EQ(test::internal_error_of([&] { gguf_matvec_f32(GgmlType::Q4_1, w, xf, 1, 32, out); }),
            "GGUF matvec not implemented for Q4_1");
}

TEST(GgufConversion, MixedWidthsFollowEachHalfsConverter) {
  const uint64_t hidden = 128, inter = 64, gs = 32;
  const auto g = test::random_f32(inter * hidden, 1, 0.05f), u = test::random_f32(inter * hidden, 2, 0.05f),
             d = test::random_f32(hidden * inter, 3, 0.05f);
  const auto mixed = WeightStore::gguf_expert_from_f32(g, u, d, inter, hidden, gs, 4, 8);
  const auto all4 = WeightStore::gguf_expert_from_f32(g, u, d, inter, hidden, gs, 4, 4);
  const auto all8 = WeightStore::gguf_expert_from_f32(g, u, d, inter, hidden, gs, 8, 8);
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
  const auto direct = UnifiedExpertWeights::from_expert_weights(
      {quantize_int4(gb, inter, hidden, gs), quantize_int4(ub, inter, hidden, gs), quantize_int4(db, hidden, inter, gs)});
  EXPECT_EQ(direct.w13_packed, all4.w13_packed);
  EXPECT_EQ(direct.w2_packed, all4.w2_packed);
}

TEST(GgufConversion, BitWidthsPerType) {
  bool exact = false;
  EXPECT_EQ(ggml_type_bits(GgmlType::Q4_K, &exact), 4u);
  EXPECT_TRUE(exact);
  EXPECT_EQ(ggml_type_bits(GgmlType::Q5_K, &exact), 4u);
  EXPECT_FALSE(exact);
  EXPECT_EQ(ggml_type_bits(GgmlType::Q6_K, &exact), 8u);
  EXPECT_FALSE(exact);
  EXPECT_EQ(ggml_type_bits(GgmlType::Q8_0, &exact), 8u);
  EXPECT_TRUE(exact);
  EXPECT_EQ(ggml_type_bits(GgmlType::BF16, &exact), 8u);
  EXPECT_FALSE(exact);
}

}  // namespace
