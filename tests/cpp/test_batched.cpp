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
  QBits bits;
  size_t k, n, gs, n_tok;
  QMatrix w() const { return {packed, scales, bits, k, n, gs}; }
  QBatch x() const { return {a, sa, n_tok}; }
  QVector token(size_t t) const {
    return {std::span(a).subspan(t * k, k), std::span(sa).subspan(t * (k / gs), k / gs)};
  }
};

Batch random_batch(bool int4, size_t k, size_t n, size_t gs, size_t n_tok, uint32_t seed) {
  Batch b;
  b.bits = int4 ? QBits::Int4 : QBits::Int8;
  b.k = k;
  b.n = n;
  b.gs = gs;
  b.n_tok = n_tok;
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

// Every row of the batched table this processor can run, called directly,
// with its own prep data.
template <class F>
void for_each_row(F&& f) {
  for (Isa isa : test::vector_levels())
    if (const BatchedKernels* row = batched_kernels().row(isa)) f(isa, *row);
}

void run_row(const BatchedKernels& row, const Batch& b, ColumnRange cols, float* out, size_t ldo) {
  std::vector<int32_t> prep(row.prep_words(b.w(), b.n_tok)), buf(batched_buffer_words(b.n_tok));
  row.prepare(b.w(), b.a.data(), b.n_tok, prep.data());
  const BatchedInput in{b.a.data(), b.sa.data(), prep.data(), b.n_tok};
  row.columns(b.w(), in, cols, out, ldo, buf.data());
}

// Remainders of every unit width (8, 16 and 32 columns and the unfused
// columns past the last block of 8), one group and many, several chunks of
// the sweep at 33 tokens, and a matrix shaped like an expert's w13.
const Shape kShapes[] = {{64, 13, 32},   {128, 24, 128}, {256, 40, 64},    {96, 56, 96},     {32, 8, 32},
                         {16, 17, 8},    {256, 600, 64}, {128, 1100, 128}, {2048, 1536, 128},
                         // shapes the AMX tiles take (group sizes 64 to 256, whole 32s of columns)
                         {256, 64, 64},  {384, 160, 128}, {512, 32, 256}};
// (10 and 16 reach the AVX-512 panels through the entry points, from the INT8
// and the INT4 threshold on.)
const size_t kTokens[] = {1, 2, 3, 7, 8, 9, 10, 16, 33};

TEST(BatchedMatmul, EveryTokenCarriesTheOneTokenBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  uint32_t seed = 500;
  for (const auto& s : kShapes) {
    for (bool int4 : {true, false}) {
      for (size_t n_tok : kTokens) {
        if (s.k * s.n > 1000000 && n_tok != 9 && n_tok != 33) continue;  // the large shape at two counts
        const Batch b = random_batch(int4, s.k, s.n, s.gs, n_tok, seed++);
        test::for_each_isa([&](Isa lvl) {
          std::vector<float> one(s.n), serial(n_tok * s.n, -1.0f), par(n_tok * s.n, -2.0f);
          matmul_batched(b.w(), b.x(), serial);
          matmul_batched_parallel(b.w(), b.x(), par);
          for (size_t t = 0; t < n_tok; ++t) {
            matmul(b.w(), b.token(t), one);
            for (size_t c = 0; c < s.n; ++c) {
              ASSERT_TRUE(same_bits(serial[t * s.n + c], one[c]))
                  << isa_name(lvl) << " int4=" << int4 << " k=" << s.k << " n=" << s.n << " tokens=" << n_tok
                  << " token " << t << " col " << c << ": " << serial[t * s.n + c] << " vs " << one[c];
              ASSERT_TRUE(same_bits(par[t * s.n + c], one[c])) << "parallel, token " << t << " col " << c;
            }
          }
        });
      }
    }
  }
}

// A column range written with a row stride, by every row of the table called
// directly: every token's columns as the reference one-token kernel computes
// that range, nothing outside it touched (one token too: the entry points
// hand a single token to the one-token kernels, so only this test reaches the
// bodies' one-token blocks). The AMX row takes whole 32s of columns.
TEST(BatchedMatmul, ColumnRangesWithARowStride) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const size_t k = 256, n = 320, gs = 64, ldo = 240;
  for (const auto& [int4, n_tok] : {std::pair<bool, size_t>{true, 5}, {false, 5}, {true, 1}, {false, 1}}) {
    const Batch b = random_batch(int4, k, n, gs, n_tok, 77);
    for_each_row([&](Isa isa, const BatchedKernels& row) {
      const ColumnRange cols = row.takes != nullptr ? ColumnRange{64, 224} : ColumnRange{40, 229};
      std::vector<float> out(n_tok * ldo, 7.0f), want(cols.count);
      run_row(row, b, cols, out.data(), ldo);
      for (size_t t = 0; t < n_tok; ++t) {
        ref::matmul_columns(b.w(), b.token(t), cols, want.data());
        for (size_t c = 0; c < cols.count; ++c)
          ASSERT_TRUE(same_bits(out[t * ldo + c], want[c])) << isa_name(isa) << " token " << t << " col " << c;
        for (size_t c = cols.count; c < ldo; ++c) ASSERT_EQ(out[t * ldo + c], 7.0f);
      }
    });
  }
}

// The panel bodies (weights widened once per call), called directly on column
// ranges of whole panels: every token's columns as the reference one-token
// kernel computes them, for any token count (register blocks of every size
// and their remainders), group sizes from 16 up, one group and many.
TEST(BatchedMatmul, PanelBodiesGiveEveryTokenTheOneTokenBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  struct Case {
    size_t k, n, gs, start, count;
  };
  const Case cases[] = {{256, 320, 64, 64, 256}, {128, 64, 16, 0, 64},  {512, 192, 128, 0, 192},
                        {96, 128, 32, 64, 64},   {64, 128, 64, 0, 128}, {4096, 64, 4096, 0, 64}};
  uint32_t seed = 900;
  for (const auto& c : cases) {
    for (bool int4 : {true, false}) {
      for (size_t n_tok : {1u, 2u, 3u, 5u, 8u, 13u, 33u}) {  // token blocks of every height
        const Batch b = random_batch(int4, c.k, c.n, c.gs, n_tok, seed++);
        const size_t ldo = c.count + 8;
        std::vector<float> want(c.count);
        for_each_row([&](Isa isa, const BatchedKernels& row) {
          if (row.panels == nullptr) return;
          std::vector<int32_t> prep(row.prep_words(b.w(), n_tok)), panel(panel_words(b.w()));
          row.prepare(b.w(), b.a.data(), n_tok, prep.data());
          const BatchedInput in{b.a.data(), b.sa.data(), prep.data(), n_tok};
          std::vector<float> out(n_tok * ldo, 7.0f);
          row.panels(b.w(), in, {c.start, c.count}, out.data(), ldo, panel.data());
          for (size_t t = 0; t < n_tok; ++t) {
            ref::matmul_columns(b.w(), b.token(t), {c.start, c.count}, want.data());
            for (size_t col = 0; col < c.count; ++col)
              ASSERT_TRUE(same_bits(out[t * ldo + col], want[col]))
                  << isa_name(isa) << " int4=" << int4 << " k=" << c.k << " gs=" << c.gs << " tokens=" << n_tok
                  << " token " << t << " col " << col;
            for (size_t col = c.count; col < ldo; ++col) ASSERT_EQ(out[t * ldo + col], 7.0f);
          }
        });
      }
    }
  }
}

TEST(BatchedMatmul, KBelowGroupSizeZeroFillsAndZeroTokensWriteNothing) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const size_t k = 16, n = 24, gs = 32, n_tok = 3;
  const Batch b = random_batch(true, k, n, 16, n_tok, 9);
  for_each_row([&](Isa isa, const BatchedKernels& row) {
    if (row.takes != nullptr) return;  // the AMX row's group sizes are multiples of 64
    for (QBits bits : {QBits::Int4, QBits::Int8}) {
      Batch g = b;
      g.bits = bits;
      g.gs = gs;
      std::vector<float> out(n_tok * n, 5.0f);
      run_row(row, g, {0, n}, out.data(), n);
      for (float v : out) EXPECT_EQ(v, 0.0f) << isa_name(isa);
    }
  });
  std::vector<float> none;
  matmul_batched({AVec<uint32_t>(96), AVec<uint16_t>(24), QBits::Int8, 16, 24, 16}, {{}, {}, 0}, none);
  // No columns: nothing to write, serially as on the pool.
  const AVec<int16_t> a(2 * 16, 1);
  const AVec<float> sa(2, 1.0f);
  for (bool parallel : {false, true})
    (parallel ? matmul_batched_parallel : matmul_batched)({AVec<uint32_t>(), AVec<uint16_t>(), QBits::Int8, 16, 0, 16},
                                                          {a, sa, 2}, none);
}

TEST(BatchedMatmul, PreconditionsAreCheckedBeforeAnyOutput) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const size_t k = 128, n = 16, gs = 64;
  const Batch b = random_batch(true, k, n, gs, 3, 3);
  std::vector<float> out(3 * n, 9.0f);
  const std::span<const int16_t> short_a(b.a.data(), 3 * k - 1);
  const std::span<const float> short_sa(b.sa.data(), 3 * 2 - 1);
  struct Case {
    const char* expect;
    std::function<void()> call;
  };
  const QMatrix w4 = b.w();
  QMatrix w8 = w4, w0 = w4;
  w8.bits = QBits::Int8;
  w0.group_size = 0;
  const std::vector<Case> cases = {
      {"left: 383", [&] { matmul_batched(w4, {short_a, b.sa, 3}, out); }},
      {"left: 5", [&] { matmul_batched_parallel(w4, {b.a, short_sa, 3}, out); }},
      {"left: 47", [&] { matmul_batched(w4, b.x(), std::span(out).first(47)); }},
      {"data_u32 len mismatch: expected 512, got 256", [&] { matmul_batched(w8, b.x(), out); }},
      {"sizes overflow", [&] { matmul_batched(w4, {b.a, b.sa, SIZE_MAX / 2}, out); }},
      {"divide by zero", [&] { matmul_batched_parallel(w0, b.x(), out); }},
  };
  for (const auto& c : cases) {
    const std::string msg = test::internal_error_of(c.call);
    EXPECT_NE(msg.find(c.expect), std::string::npos) << "expected '" << c.expect << "', got '" << msg << "'";
  }
  for (float v : out) EXPECT_EQ(v, 9.0f);
}

}  // namespace
