// Group quantization and the CPU layout conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/errors.hpp"
#include "helpers.hpp"
#include "kernels/act_quant.hpp"
#include "kernels/matmul.hpp"
#include "kernels/quantize_weights.hpp"
#include "weights/quantize.hpp"
#include "weights/cpu_layout.hpp"

using namespace talvek;

namespace {

// Converts each float to its BF16 bit pattern, as the quantizers take BF16 input.
std::vector<uint16_t> bf16s(std::initializer_list<float> v) {
  std::vector<uint16_t> out;
  for (float f : v) out.push_back(f32_to_bf16(f));
  return out;
}

// Arguments are data, rows, cols and group size: two rows of one 8-wide group each. An all-zero
// group gets scale 1.0 (BF16 0x3F80), and code 0 is stored as nibble 8 because nibbles hold code +
// 8. Eight nibbles of 8 make one 0x88888888 word per row.
TEST(Quantize, ZeroGroupGetsScaleOneAndNibbleEight) {
  auto q = quantize_int4(std::vector<uint16_t>(16, 0), 2, 8, 8);
  EXPECT_EQ(q.scales, (AVec<uint16_t>{0x3F80, 0x3F80}));
  EXPECT_EQ(q.packed, (AVec<uint32_t>{0x88888888u, 0x88888888u}));
  // INT8 stores the signed code directly, so zeros stay 0 and still get scale 1.0.
  auto q8 = quantize_int8(std::vector<uint16_t>(8, 0), 1, 8, 8);
  EXPECT_EQ(q8.scales[0], 0x3F80);
  for (auto v : q8.packed) EXPECT_EQ(v, 0);
}

// Halves round away from zero, not to even: 2.5 becomes 3 and -2.5 becomes -3.
TEST(Quantize, HalvesRoundAwayFromZeroWithUnitScale) {
  // amax 7 -> scale 1.0: integers map to themselves, +-3.5 to +-4.
  auto q = quantize_int4(bf16s({7, 3.5f, -3.5f, 1, -2, 0, 2.5f, -2.5f}), 1, 8, 8);
  EXPECT_EQ(q.scales[0], 0x3F80);
  const int want[8] = {7, 4, -4, 1, -2, 0, 3, -3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<int>((q.packed[0] >> (4 * i)) & 0xF) - 8, want[i]) << i;
}

// Position i sits in bits 4i..4i+3, with each nibble being code + 8. Read from the top nibble
// down, -1 through -7 give 7, 6, 5, 4, 3, 2, 1, 1, and 0 through 7 give F down to 8.
TEST(Quantize, PackingOrderIsLowestNibbleFirst) {
  // amax 7 gives scale 1; q = -7, -7, -6, ..., -1 packs to 0x76543211.
  auto a = quantize_int4(bf16s({-7, -7, -6, -5, -4, -3, -2, -1}), 1, 8, 8);
  EXPECT_EQ(a.packed[0], 0x76543211u);
  auto b = quantize_int4(bf16s({0, 1, 2, 3, 4, 5, 6, 7}), 1, 8, 8);
  EXPECT_EQ(b.packed[0], 0xFEDCBA98u);
}

TEST(Quantize, UsesTheBf16RoundedScale) {
  // amax 10 -> 10/7 = 1.428571..., BF16 1.4296875; 10 / 1.4296875 = 6.99 -> 7,
  // 5 / 1.4296875 = 3.497 -> 3 (with the unrounded scale it would be 3.5 -> 4).
  auto q = quantize_int4(bf16s({10, 5, 0, 0, 0, 0, 0, 0}), 1, 8, 8);
  EXPECT_EQ(q.scales[0], f32_to_bf16(10.0f / 7.0f));
  EXPECT_EQ(bf16_to_f32(q.scales[0]), 1.4296875f);
  // The nibble of position 1 must be code 3, as the values are divided by the rounded scale.
  EXPECT_EQ(static_cast<int>((q.packed[0] >> 4) & 0xF) - 8, 3);
}

// amax 127 gives scale 1.0. NaN is stored as 0, and ±0.5 and 63.5 round away from zero to ±1 and
// 64.
TEST(Quantize, Int8ClampsAndSkipsNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto q = quantize_int8(bf16s({127, -127, nan, 0.5f, -0.5f, 63.5f, 1, 2}), 1, 8, 8);
  EXPECT_EQ(q.scales[0], 0x3F80);
  EXPECT_EQ(q.packed[0], 127);
  EXPECT_EQ(q.packed[1], -127);
  EXPECT_EQ(q.packed[2], 0);
  EXPECT_EQ(q.packed[3], 1);
  EXPECT_EQ(q.packed[4], -1);
  EXPECT_EQ(q.packed[5], 64);
}

// Skipped without AVX2. Values from the default dispatch are overwritten by the scalar reference,
// and every ISA level must then match those arrays bit for bit.
TEST(Quantize, VectorPathsMatchScalarPath) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  for (uint64_t gs : {8u, 16u, 32u, 128u}) {
    auto d = test::random_bf16(64 * 256, 40 + gs, 2.0f);
    // halves, specials and an all-zero group among the random values
    d[3] = f32_to_bf16(0.5f);
    d[5] = 0x7FC0;  // NaN
    d[7] = 0x7F80;  // +inf (its group scales to inf: every value 0)
    d[300] = 0xFF80;
    // Position 512 starts a group for every group size tested, so this gives one all-zero group.
    // The group at 1024 holds only halves, from -6.5 to 7.5.
    for (uint64_t i = 512; i < 512 + gs; ++i) d[i] = 0;
    for (uint64_t i = 1024; i < 1024 + gs; ++i) d[i] = f32_to_bf16(static_cast<float>(i % 15) - 7.0f + 0.5f);
    QuantizedInt4 b = quantize_int4(d, 64, 256, gs);
    QuantizedInt8 e = quantize_int8(d, 64, 256, gs);
    // The reference routines write into b's and e's buffers, so from here on b and e hold the
    // scalar result.
    ref::quantize_int4_rows(d.data(), 64, 256, gs, b.packed.data(), b.scales.data());
    ref::quantize_int8_rows(d.data(), 64, 256, gs, e.packed.data(), e.scales.data());
    test::for_each_isa([&](Isa lvl) {
      const auto a = quantize_int4(d, 64, 256, gs);
      EXPECT_EQ(a.packed, b.packed) << gs << " " << isa_name(lvl);
      EXPECT_EQ(a.scales, b.scales) << gs << " " << isa_name(lvl);
      const auto c = quantize_int8(d, 64, 256, gs);
      EXPECT_EQ(c.packed, e.packed) << gs << " " << isa_name(lvl);
      EXPECT_EQ(c.scales, e.scales) << gs << " " << isa_name(lvl);
    });
  }
}

// ------------------------------------------------ the least-squares search

// Value of position k of an INT4 row: (nibble - 8) * scale.
float dequant(const QuantizedInt4& q, uint64_t r, uint64_t k) {
  // The row's word is found at r * (cols / 8) + k / 8, and the nibble by k % 8. The scale is
  // indexed by row and group, k / group_size.
  const uint64_t groups = q.cols / q.group_size;
  const int code = static_cast<int>((q.packed[r * (q.cols / 8) + k / 8] >> (4 * (k % 8))) & 0xF) - 8;
  return static_cast<float>(code) * bf16_to_f32(q.scales[r * groups + k / q.group_size]);
}

// The error is summed in double over every position, comparing the BF16 input with its dequantized
// value.
double squared_error(const std::vector<uint16_t>& d, const QuantizedInt4& q) {
  double e = 0.0;
  for (uint64_t r = 0; r < q.rows; ++r)
    for (uint64_t k = 0; k < q.cols; ++k) {
      const double diff = static_cast<double>(bf16_to_f32(d[r * q.cols + k])) - dequant(q, r, k);
      e += diff * diff;
    }
  return e;
}

TEST(QuantizeMse, VectorBodiesEqualTheReference) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  // 768 is divisible by each group size below, so every row holds whole groups.
  const uint64_t rows = 16, cols = 768;  // a multiple of every group size below
  for (uint64_t gs : {8u, 16u, 24u, 32u, 48u, 128u, 256u}) {
    auto d = test::random_bf16(rows * cols, 70 + gs, 0.5f);
    // Groups of row 1 on: NaN, an infinity, all zeros, values too small and
    // too large for the search, values on the code grid, ties.
    d[cols + 1] = 0x7FC0;
    d[cols + gs + 3] = 0xFF80;
    for (uint64_t i = 0; i < gs; ++i) {
      d[cols + 2 * gs + i] = 0;
      d[cols + 3 * gs + i] = f32_to_bf16(1e-37f * static_cast<float>(i % 5));
      d[cols + 4 * gs + i] = f32_to_bf16(1e31f * (static_cast<float>(i % 7) - 3.0f));
      d[2 * cols + i] = f32_to_bf16(0.125f * (static_cast<float>(i % 16) - 8.0f));
      d[3 * cols + i] = f32_to_bf16(0.125f * (8.0f - static_cast<float>(i % 16)));
      // halves for the candidate amax / 8: ties, to even
      d[4 * cols + i] = f32_to_bf16(i == 0 ? -4.0f : 0.5f * static_cast<float>(i % 8) + 0.25f);
    }
    // The Mse result is overwritten by the scalar least-squares reference, and each ISA level must
    // then reproduce it exactly.
    QuantizedInt4 want = quantize_int4(d, rows, cols, gs, Quantizer::Mse);
    ref::quantize_int4_rows_mse(d.data(), rows, cols, gs, want.packed.data(), want.scales.data());
    test::for_each_isa([&](Isa lvl) {
      const auto got = quantize_int4(d, rows, cols, gs, Quantizer::Mse);
      EXPECT_EQ(got.packed, want.packed) << gs << " " << isa_name(lvl);
      EXPECT_EQ(got.scales, want.scales) << gs << " " << isa_name(lvl);
    });
  }
}

// One group of 16 values per case and what its codes and scale must be.
TEST(QuantizeMse, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Sixteen values step * (k - 8), from -8 * step to 7 * step, so the largest magnitude is
  // negative. Mirrored, they run from 8 * step down to -7 * step.
  auto grid = [](float step, bool mirrored) {
    std::vector<float> v;
    for (int k = 0; k < 16; ++k) v.push_back(step * static_cast<float>(mirrored ? 8 - k : k - 8));
    return v;
  };
  // Returns a copy of the group with position i replaced by x.
  auto with = [](std::vector<float> v, std::size_t i, float x) {
    v[i] = x;
    return v;
  };
  // (k * 7) % 11 - 5 spans -5 to 5. With f = 1e-37 the largest value is 5e-37, below 2^-120 (about
  // 7.5e-37); with f = 1e30 it is 5e30, above 2^100 (about 1.27e30).
  auto scaled = [](float f) {
    std::vector<float> v;
    for (int k = 0; k < 16; ++k) v.push_back(f * static_cast<float>((k * 7) % 11 - 5));
    return v;
  };
  enum class Expect { Exact, SameAsAbsmax };
  struct Case {
    const char* name;
    std::vector<float> x;
    Expect expect;
    float scale;  // for Exact
  };
  const Case cases[] = {
      {"the code grid, largest magnitude negative: scale 0.5", grid(0.5f, false), Expect::Exact, 0.5f},
      {"the mirrored grid, largest magnitude positive: scale -0.5", grid(0.5f, true), Expect::Exact, -0.5f},
      {"NaN counts as 0 and gets code 0", with(grid(0.25f, false), 10, nan), Expect::Exact, 0.25f},
      {"all zeros: the absmax rule (scale 1.0, codes 0)", std::vector<float>(16, 0.0f), Expect::SameAsAbsmax, 0},
      {"an infinity: the absmax rule", with(grid(0.5f, false), 3, inf), Expect::SameAsAbsmax, 0},
      {"amax below 2^-120: the absmax rule", scaled(1e-37f), Expect::SameAsAbsmax, 0},
      {"amax above 2^100: the absmax rule", scaled(1e30f), Expect::SameAsAbsmax, 0},
  };
  // The group in 17 rows: the vector bodies take blocks of 8 or 16 groups and
  // the rest one by one.
  const uint64_t rows = 17;
  // One 16-wide group per row, so q.scales[r] is row r's only scale. The 17 identical rows take
  // the block paths and the one-by-one tail alike.
  for (const Case& c : cases) {
    std::vector<uint16_t> d;
    for (uint64_t r = 0; r < rows; ++r)
      for (float f : c.x) d.push_back(f32_to_bf16(f));
    test::for_each_isa([&](Isa lvl) {
      const auto q = quantize_int4(d, rows, 16, 16, Quantizer::Mse);
      const auto a = quantize_int4(d, rows, 16, 16, Quantizer::Absmax);
      // Out-of-range groups must fall back to absmax output bit for bit.
      if (c.expect == Expect::SameAsAbsmax) {
        EXPECT_EQ(q.packed, a.packed) << c.name << " " << isa_name(lvl);
        EXPECT_EQ(q.scales, a.scales) << c.name << " " << isa_name(lvl);
        return;
      }
      for (uint64_t r = 0; r < rows; ++r) {
        EXPECT_EQ(bf16_to_f32(q.scales[r]), c.scale) << c.name << " row " << r << " " << isa_name(lvl);
        for (uint64_t k = 0; k < 16; ++k) {
          // Exact cases require every dequantized value to equal the input, with NaN counted as 0.
          const float x = std::isnan(c.x[k]) ? 0.0f : c.x[k];
          EXPECT_EQ(dequant(q, r, k), x) << c.name << " row " << r << " position " << k << " " << isa_name(lvl);
        }
      }
    });
  }
}

// Every scale is the least-squares fit of its own group's codes (up to the
// BF16 rounding), and the search lowers the squared error by about 30 % on
// Gaussian and on heavier-tailed (Student-t, 5 degrees of freedom) weights.
TEST(QuantizeMse, LowersTheErrorOfGaussianAndHeavyTailedWeights) {
  const uint64_t rows = 64, cols = 1024;
  // Fixed seeds keep the error bounds below reproducible.
  std::mt19937 rng(5);
  std::student_t_distribution<float> t5(5.0f);
  std::vector<uint16_t> heavy(rows * cols);
  for (auto& x : heavy) x = f32_to_bf16(t5(rng));
  const auto gauss = test::random_bf16(rows * cols, 6, 1.0f);
  struct Case {
    const std::vector<uint16_t>* d;
    uint64_t gs;
    double max_rel_rms;  // sqrt(squared error / sum of squares)
  };
  // Per group size, the bound is on sqrt(squared error / sum of squares).
  const Case cases[] = {{&gauss, 32, 0.082}, {&gauss, 64, 0.092}, {&gauss, 128, 0.099},
                        {&heavy, 32, 0.105}, {&heavy, 128, 0.145}};
  for (const Case& c : cases) {
    const auto& d = *c.d;
    const auto q = quantize_int4(d, rows, cols, c.gs, Quantizer::Mse);
    const auto a = quantize_int4(d, rows, cols, c.gs, Quantizer::Absmax);
    double sum2 = 0.0;
    for (uint16_t b : d) sum2 += static_cast<double>(bf16_to_f32(b)) * bf16_to_f32(b);
    const double em = squared_error(d, q), ea = squared_error(d, a);
    // The search must remove at least 27 % of the absmax squared error.
    EXPECT_LT(em / ea, 0.73) << "gs " << c.gs;
    EXPECT_LE(std::sqrt(em / sum2), c.max_rel_rms) << "gs " << c.gs;
    // Each group's codes are recovered as value / scale. The least-squares scale for fixed codes
    // is sum(x * q) / sum(q * q), and the stored BF16 scale must lie within 2^-8 of it, relative.
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t g = 0; g < cols / c.gs; ++g) {
        double xq = 0.0, qq = 0.0;
        for (uint64_t k = g * c.gs; k < (g + 1) * c.gs; ++k) {
          const float s = bf16_to_f32(q.scales[r * (cols / c.gs) + g]);
          const double code = dequant(q, r, k) / s;
          xq += bf16_to_f32(d[r * cols + k]) * code;
          qq += code * code;
        }
        const double fit = xq / qq, s = bf16_to_f32(q.scales[r * (cols / c.gs) + g]);
        ASSERT_LE(std::fabs(s - fit), std::fabs(fit) * 0x1p-8) << "row " << r << " group " << g;
      }
  }
}

// With 48 columns there are 6 words and 4 groups per row. Word 1 (positions 8 to 15) holds
// positions 8 to 11 of group 0 and 12 to 15 of group 1.
TEST(Quantize, GroupsThatSplitAWordKeepTheirOwnScales) {
  // Group size 12: words of 8 positions straddle groups. Each nibble must be
  // quantized with the scale of the group its position belongs to.
  const uint64_t rows = 3, cols = 48, gs = 12;
  auto d = test::random_bf16(rows * cols, 91, 1.0f);
  // Group 1 of row 0 gets integers from -1 to 6 in place of random values.
  for (uint64_t i = 0; i < gs; ++i) d[12 + i] = f32_to_bf16(static_cast<float>(i % 8) - 1.0f);  // group 1 of row 0
  const auto q = quantize_int4(d, rows, cols, gs);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t k = 0; k < cols; ++k) {
      const float s = bf16_to_f32(q.scales[r * (cols / gs) + k / gs]);
      const float x = bf16_to_f32(d[r * cols + k]);
      const int got = static_cast<int>((q.packed[r * (cols / 8) + k / 8] >> (4 * (k % 8))) & 0xF) - 8;
      const float v = x * (1.0f / s);
      // The expected code multiplies by the reciprocal of the scale, rounds halves away from zero
      // and clamps to -8..7. The assertion requires exact agreement for every position.
      const int want = std::clamp(static_cast<int>(std::copysign(std::floor(std::fabs(v) + 0.5f), v)), -8, 7);
      ASSERT_EQ(got, want) << "row " << r << " position " << k;
    }
}

TEST(Quantize, Preconditions) {
  std::vector<uint16_t> d(24);
  // 24 values for a 2 x 8 shape (16) is a size mismatch, and the message includes the actual
  // length 24.
  EXPECT_NE(test::internal_error_of([&] { quantize_int4(d, 2, 8, 8); }).find("left: 24"), std::string::npos);
  // Group size 0 is caught as a division by zero.
  EXPECT_NE(test::internal_error_of([&] { quantize_int4(d, 3, 8, 0); }).find("divide by zero"), std::string::npos);
  // For INT8 the group-size divisibility is what is reported.
  EXPECT_EQ(test::internal_error_of([&] { quantize_int8(d, 2, 12, 8); }), "cols (12) must be divisible by group_size (8)");
  // Group size 4 divides 12, so the INT4 rule that whole 8-nibble words fill a row is the one
  // reported.
  EXPECT_EQ(test::internal_error_of([&] { quantize_int4(d, 2, 12, 4); }), "cols (12) must be divisible by 8");
}

// Gate and up are inter x hidden and down is hidden x inter, each from its own consecutive seed,
// all quantized with the same format and group size.
ExpertWeights make_expert(uint64_t hidden, uint64_t inter, uint64_t gs, bool int8, uint32_t seed) {
  auto g = test::random_bf16(inter * hidden, seed);
  auto u = test::random_bf16(inter * hidden, seed + 1);
  auto d = test::random_bf16(hidden * inter, seed + 2);
  if (int8)
    return {quantize_int8(g, inter, hidden, gs), quantize_int8(u, inter, hidden, gs), quantize_int8(d, hidden, inter, gs)};
  return {quantize_int4(g, inter, hidden, gs), quantize_int4(u, inter, hidden, gs), quantize_int4(d, hidden, inter, gs)};
}

// Gate and up are 2 rows of 8 columns, one word per row. The combined w13 array is gate's words
// followed by up's, 4 words in all. hidden_size is taken from the columns and intermediate_size
// from the rows.
TEST(CpuLayout, Int4SmallExamplePutsGateRowsThenUpRows) {
  // gate and up are 2 x 8 (one word per row); down only has to be valid.
  auto gu = test::random_bf16(16, 1);
  ExpertWeights e{quantize_int4(gu, 2, 8, 8), quantize_int4(test::random_bf16(16, 2), 2, 8, 8),
                  quantize_int4(test::random_bf16(64, 3), 8, 8, 8)};
  auto u = cpu_layout_int4(e);
  const auto& g = std::get<QuantizedInt4>(e.gate);
  const auto& up = std::get<QuantizedInt4>(e.up);
  ASSERT_EQ(u.w13_packed.size(), 4u);
  EXPECT_EQ(u.w13_packed[0], g.packed[0]);
  EXPECT_EQ(u.w13_packed[1], g.packed[1]);
  EXPECT_EQ(u.w13_packed[2], up.packed[0]);
  EXPECT_EQ(u.w13_packed[3], up.packed[1]);
  EXPECT_EQ(u.hidden_size, 8u);
  EXPECT_EQ(u.intermediate_size, 2u);
  EXPECT_EQ(u.num_bits, 4);
  EXPECT_FALSE(u.gate_bias.has_value());
}

TEST(CpuLayout, TransposedIndexing) {
  const uint64_t hidden = 64, inter = 32, gs = 16;
  for (bool int8 : {false, true}) {
    auto e = make_expert(hidden, inter, gs, int8, 3);
    auto u = int8 ? cpu_layout_int8(e) : cpu_layout_int4(e);
    // Sizes must agree with the counts:: helpers for 4 or 8 bits.
    EXPECT_EQ(u.w13_packed.size(), counts::w13_packed(hidden, inter, int8 ? 8 : 4));
    EXPECT_EQ(u.w2_packed.size(), counts::w2_packed(hidden, inter, int8 ? 8 : 4));
    EXPECT_EQ(u.w13_scales.size(), counts::w13_scales(hidden, inter, gs));
    EXPECT_EQ(u.w2_scales.size(), counts::w2_scales(hidden, inter, gs));
    auto scale_of = [](const QuantWeight& w, uint64_t r, uint64_t g) {
      return std::visit([&](const auto& q) { return q.scales[r * (q.cols / q.group_size) + g]; }, w);
    };
    // w13 scales are group-major: entry g * 2 * inter + c holds gate row c's scale when c < inter
    // and up row c - inter's otherwise.
    for (uint64_t c = 0; c < 2 * inter; ++c)
      for (uint64_t g = 0; g < hidden / gs; ++g)
        ASSERT_EQ(u.w13_scales[g * 2 * inter + c], c < inter ? scale_of(e.gate, c, g) : scale_of(e.up, c - inter, g));
    for (uint64_t c = 0; c < hidden; ++c)
      for (uint64_t g = 0; g < inter / gs; ++g) ASSERT_EQ(u.w2_scales[g * hidden + c], scale_of(e.down, c, g));
    if (int8) {
      const auto* b = reinterpret_cast<const int8_t*>(u.w13_packed.data());
      const auto& gq = std::get<QuantizedInt8>(e.gate);
      const auto& uq = std::get<QuantizedInt8>(e.up);
      for (uint64_t k = 0; k < hidden; ++k)
        for (uint64_t c = 0; c < inter; ++c) {
          // INT8 w13 bytes are input-position major: byte k * 2 * inter + c is gate's value at (c,
          // k), and the up rows follow after the first inter bytes.
          ASSERT_EQ(b[k * 2 * inter + c], gq.packed[c * hidden + k]);
          ASSERT_EQ(b[k * 2 * inter + inter + c], uq.packed[c * hidden + k]);
        }
    } else {
      const auto& dq = std::get<QuantizedInt4>(e.down);
      for (uint64_t j = 0; j < inter / 8; ++j)
        for (uint64_t c = 0; c < hidden; ++c) ASSERT_EQ(u.w2_packed[j * hidden + c], dq.packed[c * (inter / 8) + j]);
    }
  }
}

// Gate and up are 3 x 2 with group 2, and down is 2 x 3 with group 1.
TEST(CpuLayout, Int8OddShapeLeavesZeroTail) {
  auto g = test::random_bf16(3 * 2, 5), d = test::random_bf16(2 * 3, 6);
  ExpertWeights e{quantize_int8(g, 3, 2, 2), quantize_int8(g, 3, 2, 2), quantize_int8(d, 2, 3, 1)};
  auto u = cpu_layout_int8(e);
  // 2 * 3 rows * 2 columns make 12 INT8 bytes, exactly 3 words.
  ASSERT_EQ(u.w13_packed.size(), 3u);  // 12 bytes
  ASSERT_EQ(u.w2_packed.size(), 2u);   // 6 bytes + 2 zero bytes
  // The last two bytes of the padded down array must be zero.
  EXPECT_EQ(u.w2_packed[1] >> 16, 0u);
}

TEST(CpuLayout, MixedVariantsAreRefused) {
  auto i4 = make_expert(16, 8, 8, false, 7);
  auto i8 = make_expert(16, 8, 8, true, 8);
  ExpertWeights mixed{i4.gate, i4.up, i8.down};
  // The INT4 conversion reports the INT8 down weight with a single generic message.
  EXPECT_EQ(test::internal_error_of([&] { cpu_layout_int4(mixed); }),
            "Expected INT4 weight, got INT8");
  // The INT8 conversion checks gate, up and down in that order and names the first one that is not
  // INT8.
  EXPECT_EQ(test::internal_error_of([&] { cpu_layout_int8(mixed); }),
            "Expected INT8 gate weight");
  ExpertWeights mixed2{i8.gate, i4.up, i8.down};
  EXPECT_EQ(test::internal_error_of([&] { cpu_layout_int8(mixed2); }),
            "Expected INT8 up weight");
  ExpertWeights mixed3{i8.gate, i8.up, i4.down};
  EXPECT_EQ(test::internal_error_of([&] { cpu_layout_int8(mixed3); }),
            "Expected INT8 down weight");
}

TEST(CpuLayout, ShortSourceArrayIsAnIndexError) {
  auto e = make_expert(16, 8, 8, false, 9);
  // Removing up's last word must make the conversion report an index error.
  std::get<QuantizedInt4>(e.up).packed.pop_back();
  EXPECT_NE(test::internal_error_of([&] { cpu_layout_int4(e); }).find("index out of bounds"),
            std::string::npos);
}

// Quantize -> CPU layout -> kernel reproduces the dequantized product.
TEST(CpuLayout, KernelOnConvertedWeightsMatchesDequantizedProduct) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const uint64_t hidden = 256, inter = 64, gs = 64;
  for (bool int8 : {false, true}) {
    auto e = make_expert(hidden, inter, gs, int8, 11);
    auto u = int8 ? cpu_layout_int8(e) : cpu_layout_int4(e);
    auto x = test::random_bf16(hidden, 12);
    std::vector<int16_t> xq(hidden);
    std::vector<float> xs(hidden / gs), out(2 * inter);
    quantize_activation_int16(x, gs, xq, xs);
    matmul({u.w13_packed, u.w13_scales, int8 ? QBits::Int8 : QBits::Int4, hidden, 2 * inter, gs}, {xq, xs}, out);
    // Dequantizes one weight of either format, with the same nibble and scale indexing as dequant
    // above.
    auto deq = [&](const QuantWeight& w, uint64_t r, uint64_t k) -> double {
      return std::visit(
          [&](const auto& q) -> double {
            int v;
            if constexpr (std::is_same_v<std::decay_t<decltype(q)>, QuantizedInt4>)
              v = static_cast<int>((q.packed[r * (q.cols / 8) + k / 8] >> (4 * (k % 8))) & 0xF) - 8;
            else
              v = q.packed[r * q.cols + k];
            return v * static_cast<double>(bf16_to_f32(q.scales[r * (q.cols / q.group_size) + k / q.group_size]));
          },
          w);
    };
    for (uint64_t c = 0; c < 2 * inter; ++c) {
      double want = 0, mag = 0;
      for (uint64_t k = 0; k < hidden; ++k) {
        const double w = c < inter ? deq(e.gate, c, k) : deq(e.up, c - inter, k);
        // The reference uses the quantized activation xq * xs, not x, so only the weight
        // conversion and kernel arithmetic are being compared.
        want += w * xq[k] * xs[k / gs];
        mag += std::fabs(w * xq[k] * xs[k / gs]);
      }
      // The tolerance scales with the sum of absolute terms (1e-5 relative) plus 1e-6, so rows
      // whose terms cancel are not held to a tighter bound than their size allows.
      EXPECT_NEAR(out[c], want, 1e-5 * mag + 1e-6) << c;
    }
  }
}

}  // namespace
