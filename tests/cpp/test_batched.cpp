// The batched integer kernels: every token of a batch gets, bit for bit, what
// the one-token kernel gives that token alone, at every SIMD level, serial and
// parallel, whole matrices and column ranges.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/errors.hpp"
#include "helpers.hpp"
#include "kernels/matmul.hpp"
#include "kernels/matmul_batched.hpp"

using namespace talvek;
using test::same_bits;

namespace {

struct Batch {
  AVec<uint32_t> packed;
  AVec<uint16_t> scales;
  AVec<int16_t> a;
  std::vector<float> sa;
};

Batch random_batch(bool int4, size_t k, size_t n, size_t gs, size_t n_tok, uint32_t seed) {
  Batch b;
  b.packed = test::random_ints<uint32_t>(int4 ? (k / 8) * n : (n * k + 3) / 4, seed, 0, 0xFFFFFFFFll);
  b.scales.resize((k / gs) * n);
  const auto sv = test::random_f32(b.scales.size(), seed + 1, 0.02f);
  for (size_t i = 0; i < sv.size(); ++i) b.scales[i] = f32_to_bf16(sv[i]);
  b.a = test::random_ints<int16_t>(n_tok * k, seed + 2, -32768, 32767);
  // Token 1 (when there is one) at the extremes, where a lost carry would show.
  if (n_tok > 1)
    for (size_t i = 0; i < k; ++i) b.a[k + i] = static_cast<int16_t>(i % 2 ? 32767 : -32768);
  b.sa = test::random_f32(n_tok * (k / gs), seed + 3, 1e-3f);
  return b;
}

struct Shape {
  size_t k, n, gs;
};

// Every SIMD level, and on the top one the AMX tiles too where the processor
// has them.
template <class F>
void for_each_path(F&& f) {
  set_amx_allowed(false);
  test::for_each_simd_level([&](SimdLevel lvl) { f(std::string(simd_level_name(lvl))); });
  set_amx_allowed(true);
  if (amx_active()) f(std::string("amx"));
}

// Remainders of every unit width (8, 16 and 32 columns and the unfused
// columns past the last block of 8), one group and many, several chunks of
// the sweep at 33 tokens, and a matrix shaped like an expert's w13.
const Shape kShapes[] = {{64, 13, 32},   {128, 24, 128}, {256, 40, 64},    {96, 56, 96},     {32, 8, 32},
                         {16, 17, 8},    {256, 600, 64}, {128, 1100, 128}, {2048, 1536, 128},
                         // shapes the AMX tiles take (group sizes 64 to 256, whole 32s of columns)
                         {256, 64, 64},  {384, 160, 128}, {512, 32, 256}};
const size_t kTokens[] = {1, 2, 3, 7, 8, 9, 33};

TEST(BatchedMatmul, EveryTokenCarriesTheOneTokenBits) {
  if (!has_avx2_fma()) GTEST_SKIP();
  uint32_t seed = 500;
  for (const auto& s : kShapes) {
    for (bool int4 : {true, false}) {
      for (size_t n_tok : kTokens) {
        if (s.k * s.n > 1000000 && n_tok != 9 && n_tok != 33) continue;  // the large shape at two counts
        const Batch b = random_batch(int4, s.k, s.n, s.gs, n_tok, seed++);
        for_each_path([&](const std::string& lvl) {
          std::vector<float> one(s.n), serial(n_tok * s.n, -1.0f), par(n_tok * s.n, -2.0f);
          (int4 ? matmul_int4_batched : matmul_int8_batched)(b.packed, b.scales, b.a, b.sa, serial, s.k, s.n, s.gs,
                                                              n_tok);
          (int4 ? matmul_int4_batched_parallel : matmul_int8_batched_parallel)(b.packed, b.scales, b.a, b.sa, par,
                                                                               s.k, s.n, s.gs, n_tok);
          for (size_t t = 0; t < n_tok; ++t) {
            const std::span<const int16_t> at(b.a.data() + t * s.k, s.k);
            const std::span<const float> st(b.sa.data() + t * (s.k / s.gs), s.k / s.gs);
            (int4 ? matmul_int4_transposed_integer : matmul_int8_transposed_integer)(b.packed, b.scales, at, st, one,
                                                                                   s.k, s.n, s.gs);
            for (size_t c = 0; c < s.n; ++c) {
              ASSERT_TRUE(same_bits(serial[t * s.n + c], one[c]))
                  << lvl << " int4=" << int4 << " k=" << s.k << " n=" << s.n << " tokens=" << n_tok
                  << " token " << t << " col " << c << ": " << serial[t * s.n + c] << " vs " << one[c];
              ASSERT_TRUE(same_bits(par[t * s.n + c], one[c])) << "parallel, token " << t << " col " << c;
            }
          }
        });
      }
    }
  }
}

// A column range written with a row stride: every token's columns as the
// reference one-token kernel computes that range, nothing outside it touched
// (one token too: the entry points hand a single token to the one-token
// kernels, so only this test reaches the inner kernels' one-token blocks).
TEST(BatchedMatmul, ColumnRangesWithARowStride) {
  if (!has_avx2_fma()) GTEST_SKIP();
  const size_t k = 256, n = 300, gs = 64, n_start = 40, n_count = 229, ldo = 240;
  for (const auto& [int4, n_tok] : {std::pair<bool, size_t>{true, 5}, {false, 5}, {true, 1}, {false, 1}}) {
    const Batch b = random_batch(int4, k, n, gs, n_tok, 77);
    std::vector<float> want(n_count);
    test::for_each_simd_level([&](SimdLevel lvl) {
      std::vector<int32_t> prep(batched_prep_words(n_tok, k, gs)), buf(batched_buffer_words(n_tok));
      if (int4) batched_prepare_int4(b.a.data(), n_tok, k, gs, prep.data());
      const BatchedInput in{b.a.data(), b.sa.data(), prep.data(), n_tok};
      std::vector<float> out(n_tok * ldo, 7.0f);
      (int4 ? expert_matmul_int4_batched : expert_matmul_int8_batched)(b.packed.data(), b.scales.data(), in,
                                                                       out.data(), ldo, k, n, n_start, n_count, gs,
                                                                       buf.data());
      for (size_t t = 0; t < n_tok; ++t) {
        (int4 ? ref::int4_transposed : ref::int8_transposed)(b.packed.data(), b.scales.data(), b.a.data() + t * k,
                                                             b.sa.data() + t * (k / gs), want.data(), k, n, n_start,
                                                             n_count, gs);
        for (size_t c = 0; c < n_count; ++c)
          ASSERT_TRUE(same_bits(out[t * ldo + c], want[c])) << simd_level_name(lvl) << " token " << t << " col " << c;
        for (size_t c = n_count; c < ldo; ++c) ASSERT_EQ(out[t * ldo + c], 7.0f);
      }
    });
  }
}

TEST(BatchedMatmul, KBelowGroupSizeZeroFillsAndZeroTokensWriteNothing) {
  if (!has_avx2_fma()) GTEST_SKIP();
  const size_t k = 16, n = 24, gs = 32, n_tok = 3;
  const Batch b = random_batch(true, k, n, 16, n_tok, 9);
  test::for_each_simd_level([&](SimdLevel) {
    for (bool int4 : {true, false}) {
      std::vector<int32_t> prep(batched_prep_words(n_tok, k, gs)), buf(batched_buffer_words(n_tok));
      if (int4) batched_prepare_int4(b.a.data(), n_tok, k, gs, prep.data());
      const BatchedInput in{b.a.data(), b.sa.data(), prep.data(), n_tok};
      std::vector<float> out(n_tok * n, 5.0f);
      (int4 ? expert_matmul_int4_batched : expert_matmul_int8_batched)(b.packed.data(), b.scales.data(), in,
                                                                       out.data(), n, k, n, 0, n, gs, buf.data());
      for (float v : out) EXPECT_EQ(v, 0.0f);
    }
  });
  std::vector<float> none;
  matmul_int8_batched(AVec<uint32_t>(96), AVec<uint16_t>(24), {}, {}, none, 16, 24, 16, 0);
}

TEST(BatchedMatmul, PreconditionsAreCheckedBeforeAnyOutput) {
  if (!has_avx2_fma()) GTEST_SKIP();
  const size_t k = 128, n = 16, gs = 64;
  const Batch b = random_batch(true, k, n, gs, 3, 3);
  std::vector<float> out(3 * n, 9.0f);
  const std::span<const int16_t> short_a(b.a.data(), 3 * k - 1);
  const std::span<const float> short_sa(b.sa.data(), 3 * 2 - 1);
  struct Case {
    const char* expect;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"left: 383", [&] { matmul_int4_batched(b.packed, b.scales, short_a, b.sa, out, k, n, gs, 3); }},
      {"left: 5", [&] { matmul_int4_batched_parallel(b.packed, b.scales, b.a, short_sa, out, k, n, gs, 3); }},
      {"left: 47", [&] { matmul_int4_batched(b.packed, b.scales, b.a, b.sa, std::span(out).first(47), k, n, gs, 3); }},
      {"data_u32 len mismatch: expected 512, got 256",
       [&] { matmul_int8_batched(b.packed, b.scales, b.a, b.sa, out, k, n, gs, 3); }},
      {"sizes overflow", [&] { matmul_int4_batched(b.packed, b.scales, b.a, b.sa, out, k, n, gs, SIZE_MAX / 2); }},
      {"divide by zero", [&] { matmul_int8_batched_parallel(b.packed, b.scales, b.a, b.sa, out, k, n, 0, 3); }},
  };
  for (const auto& c : cases) {
    const std::string msg = test::internal_error_of(c.call);
    EXPECT_NE(msg.find(c.expect), std::string::npos) << "expected '" << c.expect << "', got '" << msg << "'";
  }
  for (float v : out) EXPECT_EQ(v, 9.0f);
}

}  // namespace
