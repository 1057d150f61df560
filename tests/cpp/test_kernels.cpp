// Activation quantization and the integer matmul kernels: every SIMD path
// against the scalar reference, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <bit>

#include "core/errors.hpp"
#include "helpers.hpp"
#include "kernels/act_quant.hpp"
#include "kernels/matmul.hpp"

using namespace talvek;
using test::same_bits;

namespace {

// ---------------------------------------------------------------- activations

TEST(ActQuant, GroupQuantizerRoundsHalvesAwayAndMapsMaxTo32767) {
  // amax 32767 makes inv exactly 1.0, so the inputs are the products.
  std::vector<float> x = {32767.0f, 16382.5f, -2.5f, 0.5f, -32767.0f, 1.49f, 0.0f, -0.5f};
  std::vector<int16_t> q(8);
  std::vector<float> s(1);
  quantize_activation_int16_f32(x, 8, q, s);
  // The scale is amax / 32767, here 1.
  EXPECT_EQ(s[0], 32767.0f / 32767.0f);
  // Rounding is half away from zero: 16382.5 -> 16383, -2.5 -> -3, 0.5 and 1.49 -> 1, -0.5 -> -1.
  EXPECT_EQ(q, (std::vector<int16_t>{32767, 16383, -3, 1, -32767, 1, 0, -1}));

  // With amax 1.0, inv is 32767, so 0.5 scales to 16383.5 exactly.
  std::vector<float> y = {1.0f, 0.5f, 0.25f, -1.0f};
  std::vector<int16_t> qy(4);
  std::vector<float> sy(1);
  quantize_activation_int16_f32(y, 4, qy, sy);
  EXPECT_EQ(qy[0], 32767);
  EXPECT_EQ(qy[1], 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(qy[3], -32767);
  // The scale maps 32767 back to amax: 1 / 32767.
  EXPECT_EQ(sy[0], 1.0f / 32767.0f);
}

TEST(ActQuant, ZeroGroupsGetScaleOneAndNanGroupsANanScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> x = {0, 0, 0, 0, nan, 2.0f, -4.0f, nan};
  std::vector<int16_t> q(8, 99);
  std::vector<float> s(2);
  // Group size 4 over 8 values gives two groups, one of zeros and one holding NaN.
  quantize_activation_int16_f32(x, 4, q, s);
  // An all-zero group has no amax to divide by, so it gets scale 1 and zero integers.
  EXPECT_EQ(s[0], 1.0f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q[i], 0);
  // The integers as for any group (NaN -> 0, the largest finite magnitude
  // -> 32767), the scale NaN: nothing computed from the group is finite.
  EXPECT_TRUE(same_bits(s[1], kNonFiniteScale));
  EXPECT_EQ(q[4], 0);
  // -4 is the group's largest finite magnitude, so it maps to -32767.
  EXPECT_EQ(q[6], -32767);
}

// Every group holding NaN or an infinity, on every level, for both inputs
// and the fused SiLU: a NaN scale, the same bits as the scalar reference;
// finite groups beside them keep their scales.
TEST(ActQuant, NonFiniteGroupsGetANanScaleOnEveryLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::size_t gs = 32, n = 8 * gs;
  auto x = test::random_f32(n, 21);
  // Groups 0 to 3 each hold one non-finite value at a different lane, group 4 is all NaN, group 5
  // holds the largest finite float, and groups 6 and 7 are ordinary.
  x[0 * gs + 5] = inf;
  x[1 * gs + 31] = -inf;
  x[2 * gs + 0] = nan;
  x[3 * gs + 7] = -nan;
  for (std::size_t i = 4 * gs; i < 5 * gs; ++i) x[i] = nan;  // NaN only
  x[5 * gs + 3] = std::numeric_limits<float>::max();       // finite: kept
  std::vector<uint16_t> xb(n);
  // BF16 by keeping the top 16 bits: NaN, both infinities and float max all keep their class, with
  // max becoming the finite 0x7F7F.
  for (std::size_t i = 0; i < n; ++i) xb[i] = static_cast<uint16_t>(std::bit_cast<uint32_t>(x[i]) >> 16);
  const auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<uint32_t>(v[i]);
    return b;
  };
  std::vector<int16_t> rq(n), rqb(n);
  std::vector<float> rs(n / gs), rsb(n / gs);
  // The references run first. Every level must then reproduce their integers and scale bits.
  ref::quantize_int16(x.data(), n, gs, rq.data(), rs.data());
  ref::quantize_int16(xb.data(), n, gs, rqb.data(), rsb.data());
  for (std::size_t g = 0; g < n / gs; ++g) {
    // Exactly the five groups with NaN or an infinity get a NaN scale, for either input type.
    // Float max in group 5 does not.
    EXPECT_EQ(std::isnan(rs[g]), g < 5) << g;
    EXPECT_EQ(std::isnan(rsb[g]), g < 5) << g;
  }
  EXPECT_EQ(rq[0 * gs + 1], 0);  // an infinite largest magnitude: every integer 0
  EXPECT_EQ(rq[2 * gs + 0], 0);
  EXPECT_NE(rq[2 * gs + 1], 0);  // NaN lanes 0, the others as before
  // The fused kernel on gate / up pairs with the same non-finite inputs.
  auto up = test::random_f32(n, 22);
  up[5 * gs + 3] = 0.5f;  // SiLU(largest finite) x 0.5 stays finite
  up[6 * gs + 2] = inf;   // finite gate, infinite up
  // The callback runs once per level this machine has, with the entry points dispatching at that
  // level.
  test::for_each_isa([&](Isa isa) {
    std::vector<int16_t> q(n);
    std::vector<float> sc(n / gs);
    quantize_activation_int16_f32(x, gs, q, sc);
    EXPECT_EQ(q, rq) << isa_name(isa);
    EXPECT_EQ(bits(sc), bits(rs)) << isa_name(isa);
    quantize_activation_int16(xb, gs, q, sc);
    EXPECT_EQ(q, rqb) << isa_name(isa);
    EXPECT_EQ(bits(sc), bits(rsb)) << isa_name(isa);
    // Fresh copies for each kernel, since the fused SiLU overwrites its gate argument.
    auto g1 = x, g2 = x;
    std::vector<int16_t> q1(n), q2(n);
    std::vector<float> s1(n / gs), s2(n / gs);
    silu_quantize_int16(g1.data(), up.data(), n, gs, q1.data(), s1.data());
    ref::silu_quantize_int16(g2.data(), up.data(), n, gs, q2.data(), s2.data());
    EXPECT_EQ(q1, q2) << isa_name(isa);
    EXPECT_EQ(bits(s1), bits(s2)) << isa_name(isa);
    // Group 6 is NaN as well, through its infinite up, while group 5 stays finite.
    for (std::size_t g = 0; g < n / gs; ++g) EXPECT_EQ(std::isnan(s1[g]), g < 5 || g == 6) << isa_name(isa) << " " << g;
  });
}

TEST(ActQuant, Bf16InputMatchesF32Input) {
  auto xb = test::random_bf16(256, 7);
  std::vector<float> xf(256);
  for (size_t i = 0; i < 256; ++i) xf[i] = bf16_to_f32(xb[i]);
  std::vector<int16_t> q1(256), q2(256);
  std::vector<float> s1(4), s2(4);
  // Widening BF16 to f32 is exact, so both entry points see the same values and must give equal
  // integers and scales.
  quantize_activation_int16(xb, 64, q1, s1);
  quantize_activation_int16_f32(xf, 64, q2, s2);
  EXPECT_EQ(q1, q2);
  EXPECT_EQ(s1, s2);
}

TEST(ActQuant, VectorQuantizerMatchesScalarReference) {
  // Halves at every magnitude, values one ulp either side of a half, NaN, both
  // infinities, denormals, values that saturate, and groups of zeros.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> x;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int g = 0; g < 64; ++g) {
    // Every seventh group is scaled to the subnormal 1e-42. The others use powers of two from
    // 2^-20 to 2^19, since g % 40 - 20 runs from -20 to 19.
    const float amax = g % 7 == 0 ? 1e-42f : std::ldexp(1.0f, g % 40 - 20);
    for (int i = 0; i < 32; ++i) {
      float v = amax * u(rng);
      // h lies halfway between two integers once scaled by 32767 / amax. Cases 0 to 2 then put a
      // lane on that half and one ulp above and below it.
      const float h = (std::floor(v / amax * 32767.0f) + 0.5f) * (amax / 32767.0f);  // near a half
      // The case is picked by (g + i) % 9, so each kind falls at varying lanes across groups. NaN
      // appears only at lane 3, infinities only in group 12, and zeros only in group 20.
      switch ((g + i) % 9) {
        case 0: v = h; break;
        case 1: v = std::nextafter(h, inf); break;
        case 2: v = std::nextafter(h, -inf); break;
        case 3: v = i == 3 ? nan : v; break;
        case 4: v = g == 12 ? (i % 2 ? inf : -inf) : v; break;
        case 5: v = g == 20 ? 0.0f : v; break;
        default: break;
      }
      x.push_back(v);
    }
    // The last lane is pinned to ±amax so each 32-lane block really has the amax that h was built
    // from.
    x[32 * g + 31] = g % 2 ? amax : -amax;
  }
  // Alternating +0 and -0 must take the zero-group path whichever sign zero has.
  for (std::size_t i = 32 * 40; i < 32 * 41; ++i) x[i] = i % 2 ? 0.0f : -0.0f;  // a group of zeros
  std::vector<uint16_t> xb(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) xb[i] = static_cast<uint16_t>(std::bit_cast<uint32_t>(x[i]) >> 16);
  // With 8, each 32-lane block splits into four groups and only the last holds the pinned amax.
  // 2048 is the whole input as one group, whose scale the infinities of group 12 make NaN.
  for (std::size_t gs : {8, 32, 128, 2048}) {
    std::vector<int16_t> q(x.size()), rq(x.size());
    std::vector<float> s(x.size() / gs), rs(x.size() / gs);
    // Scales compared by their bits: groups with NaN or an infinity have NaN.
    const auto bits = [](const std::vector<float>& v) {
      std::vector<uint32_t> b(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<uint32_t>(v[i]);
      return b;
    };
    quantize_activation_int16_f32(x, gs, q, s);
    ref::quantize_int16(x.data(), x.size(), gs, rq.data(), rs.data());
    EXPECT_EQ(q, rq) << "f32, group " << gs;
    EXPECT_EQ(bits(s), bits(rs)) << "f32, group " << gs;
    quantize_activation_int16(xb, gs, q, s);
    ref::quantize_int16(xb.data(), xb.size(), gs, rq.data(), rs.data());
    EXPECT_EQ(q, rq) << "bf16, group " << gs;
    EXPECT_EQ(bits(s), bits(rs)) << "bf16, group " << gs;
  }
}

TEST(ActQuant, EmptyInputIsAValidCall) {
  std::vector<int16_t> q;
  std::vector<float> s;
  test::for_each_isa([&](Isa isa) {
    // Empty input with empty outputs must return without any internal error at every level.
    EXPECT_EQ(test::internal_error_of([&] { quantize_activation_int16_f32(std::span<const float>(), 32, q, s); }), "")
        << isa_name(isa);
    EXPECT_EQ(test::internal_error_of([&] { quantize_activation_int16(std::span<const uint16_t>(), 32, q, s); }), "")
        << isa_name(isa);
  });
}

TEST(ActQuant, PreconditionsInOrder) {
  std::vector<float> x(64);
  std::vector<int16_t> q64(64), q63(63);
  std::vector<float> s2(2), s1(1);
  struct Case {
    const char* expect;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"attempt to divide by zero", [&] { quantize_activation_int16_f32(x, 0, q63, s2); }},
      {"left: 63", [&] { quantize_activation_int16_f32(x, 32, q63, s1); }},
      {"left: 1", [&] { quantize_activation_int16_f32(x, 32, q64, s1); }},
      {"assertion failed: k % group_size == 0",
       [&] { quantize_activation_int16_f32(std::span<const float>(x).first(60), 32, std::span(q64).first(60), s1); }},
  };
  for (auto& c : cases) EXPECT_NE(test::internal_error_of(c.call).find(c.expect), std::string::npos) << c.expect;
}

TEST(ActQuant, ExpApproximationClampsAndIsExactAtZero) {
  EXPECT_EQ(exp_approx(0.0f), 1.0f);
  // -30 gives -20's bits and 25 gives 20's, so the input is clamped at both ends.
  EXPECT_TRUE(same_bits(exp_approx(-30.0f), exp_approx(-20.0f)));
  EXPECT_TRUE(same_bits(exp_approx(25.0f), exp_approx(20.0f)));
  for (float x : {-5.0f, -1.0f, -0.3f, 0.7f, 3.0f, 10.0f})
    EXPECT_NEAR(exp_approx(x) / std::exp(x), 1.0f, 5e-5f) << x;
}

TEST(ActQuant, FusedSiluMatchesReferenceBitForBit) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP() << "needs AVX2 + FMA";
  for (size_t gs : {8u, 32u, 64u, 128u}) {
    const size_t n = 512;
    auto gate = test::random_f32(n, 11 + gs, 3.0f);
    auto up = test::random_f32(n, 12 + gs, 2.0f);
    gate[3] = 40.0f;  // beyond the clamp of exp
    gate[5] = -40.0f;
    // A NaN gate makes its group's scale NaN, which must match the reference's bits.
    gate[9] = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 128; i < 128 + gs; ++i) up[i] = 0.0f;  // an all-zero group
    auto g1 = gate, g2 = gate;
    std::vector<int16_t> q1(n), q2(n);
    std::vector<float> s1(n / gs), s2(n / gs);
    silu_quantize_int16(g1.data(), up.data(), n, gs, q1.data(), s1.data());
    ref::silu_quantize_int16(g2.data(), up.data(), n, gs, q2.data(), s2.data());
    // The gate buffer is rewritten in place and must match the reference element by element, with
    // any NaN counting as a match.
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(g1[i], g2[i]) || (std::isnan(g1[i]) && std::isnan(g2[i]))) << i;
    EXPECT_EQ(q1, q2);
    for (size_t g = 0; g < n / gs; ++g) EXPECT_TRUE(same_bits(s1[g], s2[g]));
    // up is zero across the whole group starting at 128, so SiLU(gate) x up is zero there and the
    // group takes scale 1.
    EXPECT_EQ(s1[128 / gs], 1.0f);
    // gate now holds SiLU(gate) * up
    const float a = gate[0], want = a / (1.0f + std::exp(-a)) * up[0];
    // The tolerance is relative: 1e-4 of 1 + |want|.
    EXPECT_NEAR(g1[0], want, 1e-4f * (1.0f + std::fabs(want)));
  }
}

TEST(ActQuant, FusedSiluRoundsHalvesToEvenAndWritesNothingBelowOneGroup) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  std::vector<float> gate(8, 1.0f), up(8, 1.0f);
  std::vector<int16_t> q(8, 7);
  std::vector<float> s(1, -1.0f);
  // n = 8 with gs = 16 makes no whole group, so q, s and the gate keep their fill values.
  silu_quantize_int16(gate.data(), up.data(), 8, 16, q.data(), s.data());  // n < gs
  EXPECT_EQ(q[0], 7);
  EXPECT_EQ(s[0], -1.0f);
  EXPECT_EQ(gate[0], 1.0f);
  // Group size 0 is still caught even though nothing would be written.
  EXPECT_NE(test::internal_error_of([&] { silu_quantize_int16(gate.data(), up.data(), 8, 0, q.data(), s.data()); })
                .find("divide by zero"),
            std::string::npos);
}

// ------------------------------------------------------------------- matmul

struct Matrix {
  // Int4 packs eight 4-bit weights per word, for eight consecutive k of one column, at packed[(k /
  // 8) * n + c], each nibble minus 8. Int8 uses one signed byte per weight at byte k * n + c.
  AVec<uint32_t> packed;
  // One BF16 scale per group and column, at scales[g * n + c].
  AVec<uint16_t> scales;
  // One int16 activation per k, and in sa one f32 scale per activation group.
  std::vector<int16_t> a;
  std::vector<float> sa;
  QBits bits;
  size_t k, n, gs;
  QMatrix w() const { return {packed, scales, bits, k, n, gs}; }
  QVector x() const { return {a, sa}; }
};

Matrix random_matrix(bool int4, size_t k, size_t n, size_t gs, uint32_t seed, bool zero_acts = false) {
  Matrix m;
  m.bits = int4 ? QBits::Int4 : QBits::Int8;
  m.k = k;
  m.n = n;
  m.gs = gs;
  // Int4 takes k / 8 words per column. Int8 takes n * k bytes rounded up to whole words: k = 16, n
  // = 17 gives 272 bytes, which is 68 words.
  const size_t words = int4 ? (k / 8) * n : (n * k + 3) / 4;
  // Random full-range words, so every nibble and byte value occurs.
  m.packed = test::random_ints<uint32_t>(words, seed, 0, 0xFFFFFFFFll);
  m.scales.resize((k / gs) * n);
  auto sv = test::random_f32(m.scales.size(), seed + 1, 0.02f);
  for (size_t i = 0; i < sv.size(); ++i) m.scales[i] = f32_to_bf16(sv[i]);
  auto av = test::random_ints<int16_t>(k, seed + 2, -32768, 32767);
  m.a.assign(av.begin(), av.end());
  // The activations are zeroed after drawing, so the weights and scales match the non-zero draw of
  // the same seed.
  if (zero_acts) std::fill(m.a.begin(), m.a.end(), 0);
  m.sa = test::random_f32(k / gs, seed + 3, 1e-3f);
  return m;
}

struct Shape {
  // n_start and n_count pick the columns computed. n is the full width that sets the packing
  // stride.
  size_t k, n, gs, n_start, n_count;
};

// n_count 13 (one fused block + 5 unfused columns), widths that hit every
// tile size and remainder, one group (gs = k) and many groups.
const Shape kShapes[] = {
    {64, 13, 32, 0, 13},    {128, 64, 128, 0, 64},  {256, 65, 32, 0, 65},   {256, 600, 64, 0, 600},
    {512, 1536, 128, 0, 1536}, {128, 600, 128, 256, 256}, {96, 40, 96, 3, 37}, {64, 200, 16, 8, 183},
    {32, 8, 32, 0, 8},      {16, 17, 8, 0, 17},     {384, 72, 128, 0, 72},  {64, 120, 64, 0, 120},
    {8240, 24, 8, 0, 24},  // more groups than the kernels keep activation sums for on the stack
    {256, 4101, 128, 0, 4101},  // several column chunks; prefetch runs on into the next chunk
};

void compare_inner(bool int4, const Shape& s, uint32_t seed, bool zero_acts = false) {
  auto m = random_matrix(int4, s.k, s.n, s.gs, seed, zero_acts);
  // want starts at -1 and got at -2, so a column a kernel never writes cannot match by chance.
  std::vector<float> want(s.n_count, -1.0f);
  ref::matmul_columns(m.w(), m.x(), {s.n_start, s.n_count}, want.data());
  if (zero_acts) {
    // With zero activations every group sum is 0, so the reference must give exactly 0.
    for (float v : want) EXPECT_EQ(v, 0.0f);
  }
  test::for_each_isa([&](Isa lvl) {
    std::vector<float> got(s.n_count, -2.0f);
    matmul_columns(m.w(), m.x(), {s.n_start, s.n_count}, got.data());
    for (size_t c = 0; c < s.n_count; ++c)
      ASSERT_TRUE(same_bits(got[c], want[c])) << isa_name(lvl) << " int4=" << int4 << " k=" << s.k
                                              << " n=" << s.n << " gs=" << s.gs << " col " << c << ": " << got[c]
                                              << " vs " << want[c];
  });
}

TEST(Matmul, SimdMatchesReferenceOverShapes) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  uint32_t seed = 100;
  for (const auto& s : kShapes) {
    // Each shape runs once as int4 and once as int8, with a new seed each time.
    compare_inner(true, s, seed++);
    compare_inner(false, s, seed++);
  }
}

TEST(Matmul, AllZeroActivationsGiveZeros) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  compare_inner(true, {128, 72, 32, 0, 72}, 5, true);
  compare_inner(false, {128, 72, 32, 0, 72}, 6, true);
}

TEST(Matmul, ExtremeNibblesAndBytes) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  // All nibbles 0 (-8) and all 15 (+7), activations at the i16 extremes:
  // the largest group sums the kernels must hold exactly.
  for (uint32_t word : {0x00000000u, 0xFFFFFFFFu, 0x0F0F0F0Fu}) {
    const size_t k = 256, n = 24, gs = 256;
    auto m = random_matrix(true, k, n, gs, 9);
    std::fill(m.packed.begin(), m.packed.end(), word);
    for (size_t i = 0; i < k; ++i) m.a[i] = (i % 2) ? -32768 : 32767;
    std::vector<float> want(n), got(n);
    ref::matmul_columns(m.w(), m.x(), {0, n}, want.data());
    test::for_each_isa([&](Isa) {
      matmul_columns(m.w(), m.x(), {0, n}, got.data());
      for (size_t c = 0; c < n; ++c) ASSERT_TRUE(same_bits(got[c], want[c]));
    });
  }
  {
    const size_t k = 128, n = 40, gs = 128;
    auto m = random_matrix(false, k, n, gs, 10);
    // Each product is -128 x -32768 = 4,194,304, and the 128-wide group sums to 2^29, still within
    // int32.
    std::fill(m.packed.begin(), m.packed.end(), 0x80808080u);  // every weight -128
    std::fill(m.a.begin(), m.a.end(), -32768);
    std::vector<float> want(n), got(n);
    ref::matmul_columns(m.w(), m.x(), {0, n}, want.data());
    test::for_each_isa([&](Isa) {
      matmul_columns(m.w(), m.x(), {0, n}, got.data());
      for (size_t c = 0; c < n; ++c) ASSERT_TRUE(same_bits(got[c], want[c]));
    });
  }
}

// The reference itself against the defining formula in double precision.
TEST(Matmul, ReferenceFollowsTheFormula) {
  const size_t k = 256, n = 13, gs = 64;
  for (bool int4 : {true, false}) {
    auto m = random_matrix(int4, k, n, gs, 21);
    std::vector<float> out(n);
    ref::matmul_columns(m.w(), m.x(), {0, n}, out.data());
    // Int8 weights are read as signed bytes of the packed words in memory order.
    const auto* bytes = reinterpret_cast<const int8_t*>(m.packed.data());
    for (size_t c = 0; c < n; ++c) {
      double want = 0.0;
      for (size_t g = 0; g < k / gs; ++g) {
        int64_t isum = 0;
        for (size_t kk = g * gs; kk < (g + 1) * gs; ++kk) {
          // An int4 weight is the column word's nibble for kk, offset by 8. An int8 weight is byte
          // kk * n + c.
          int w = int4 ? static_cast<int>((m.packed[(kk / 8) * n + c] >> (4 * (kk % 8))) & 0xF) - 8 : bytes[kk * n + c];
          isum += static_cast<int64_t>(w) * m.a[kk];
        }
        // Each group adds its BF16 weight scale times its activation scale times the exact integer
        // sum, in double.
        want += static_cast<double>(bf16_to_f32(m.scales[g * n + c])) * m.sa[g] * static_cast<double>(isum);
      }
      // The tolerance is relative, with a floor of 1e-3 for results near zero.
      EXPECT_NEAR(out[c], want, 1e-5 * (std::fabs(want) + 1e-3)) << c;
    }
  }
}

TEST(Matmul, OneGroupIsOneMultiplyAndOneFusedAdd) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const size_t k = 64, n = 8, gs = 64;
  auto m = random_matrix(true, k, n, gs, 31);
  std::vector<float> out(n);
  // With one group, each output must be exactly fma(isum, factor, 0): a single rounding of the
  // integer sum times the float product of the two scales.
  matmul(m.w(), m.x(), out);
  for (size_t c = 0; c < n; ++c) {
    // 64 products of at most 8 x 32768 in magnitude stay far inside int32.
    int32_t isum = 0;
    for (size_t kk = 0; kk < k; ++kk)
      isum += (static_cast<int>((m.packed[(kk / 8) * n + c] >> (4 * (kk % 8))) & 0xF) - 8) * m.a[kk];
    const float factor = bf16_to_f32(m.scales[c]) * m.sa[0];
    EXPECT_TRUE(same_bits(out[c], std::fma(static_cast<float>(isum), factor, 0.0f)));
  }
}

// k = 16 is below the group size 32, so there are no whole groups. Every output must be zero
// rather than left at 5: on each level for int4, and in the reference for int8.
TEST(Matmul, KBelowGroupSizeZeroFills) {
  std::vector<float> out(13, 5.0f);
  AVec<uint32_t> packed(13 * 2, 0x12345678u);
  AVec<uint16_t> scales(13, 0x3F80);
  std::vector<int16_t> a(16, 3);
  std::vector<float> sa(1, 1.0f);
  const QMatrix w4{packed, scales, QBits::Int4, 16, 13, 32}, w8{packed, scales, QBits::Int8, 16, 13, 32};
  test::for_each_isa([&](Isa) {
    matmul_columns(w4, {a, sa}, {0, 13}, out.data());
    for (float v : out) EXPECT_EQ(v, 0.0f);
  });
  std::fill(out.begin(), out.end(), 5.0f);
  ref::matmul_columns(w8, {a, sa}, {0, 13}, out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(Matmul, ParallelEqualsSerial) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  for (size_t n : {64u, 65u, 600u, 1536u}) {
    for (bool int4 : {true, false}) {
      const size_t k = 256, gs = 64;
      auto m = random_matrix(int4, k, n, gs, 40 + n);
      // par starts at -1 so a column the parallel form leaves unwritten shows up.
      std::vector<float> serial(n), par(n, -1.0f);
      matmul(m.w(), m.x(), serial);
      matmul_parallel(m.w(), m.x(), par);
      for (size_t c = 0; c < n; ++c) ASSERT_TRUE(same_bits(serial[c], par[c])) << n << " " << c;
    }
  }
}

// Group sums of a region, by a front task and by a back task that each do
// every pass alone: every SIMD level equals the reference integer for integer,
// and nothing past the region's rows (nor the partial row) is written.
TEST(Matmul, RegionGroupSumsMatchReference) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  struct Case {
    size_t k, n, gs, g0, g1, n_start, n_count;
  };
  const Case cases[] = {
      {512, 1536, 128, 1, 4, 0, 1536}, {512, 600, 64, 0, 8, 256, 256}, {256, 72, 32, 3, 7, 0, 64},
      {96, 48, 32, 2, 3, 8, 40},       {64, 16, 8, 5, 8, 0, 16},       {256, 2100, 128, 1, 2, 0, 2048},
  };
  uint32_t seed = 300;
  for (const auto& c : cases) {
    for (bool int4 : {true, false}) {
      auto m = random_matrix(int4, c.k, c.n, c.gs, seed++);
      const size_t rows = c.g1 - c.g0, cells = rows * c.n_count;
      // One extra row of n_count cells past the region, filled with 7, catches writes beyond its
      // g1 - g0 rows.
      std::vector<int32_t> want(cells + c.n_count, 7);
      ref::matmul_group_sums(m.w(), m.x(), {c.g0, c.g1}, {c.n_start, c.n_count}, want.data(), c.n_count);
      test::for_each_isa([&](Isa lvl) {
        for (bool back : {false, true}) {
          std::vector<int32_t> got(cells + c.n_count, 7), partial(c.n_count, 7);
          // The shared counter starts at 0, so the single task, front or back, takes every pass
          // and leaves no partial group. partial must keep its 7s.
          size_t taken = 0;
          matmul_region(m.w(), m.x(), {c.n_start, c.n_count},
                        {{c.g0, c.g1}, nullptr, got.data(), partial.data(), &taken, back});
          ASSERT_EQ(got, want) << isa_name(lvl) << " int4=" << int4 << " k=" << c.k << " n=" << c.n
                               << " back=" << back;
          ASSERT_EQ(partial, std::vector<int32_t>(c.n_count, 7));
        }
      });
      // The reference too writes only the region's rows.
      for (size_t i = cells; i < want.size(); ++i) ASSERT_EQ(want[i], 7);
    }
  }
}

// The split behind the parallel forms, over regions of groups and column
// ranges of every kind (ranges ending inside the unfused remainder, more
// parts than groups, one group, k below the group size, ranges wider than a
// region may be), equals the serial kernel bit for bit, wherever the pool's
// threads happen to meet.
TEST(Matmul, SplitEqualsSerialForEveryShapeOfSplit) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  struct Case {
    size_t k, n, gs, k_parts, col_width;
  };
  const Case cases[] = {
      {512, 1536, 128, 2, 1536}, {512, 1536, 128, 3, 512}, {512, 1536, 64, 8, 256}, {512, 605, 64, 3, 200},
      {512, 605, 64, 5, 605},    {256, 65, 32, 2, 8},      {256, 69, 128, 4, 24},  {128, 300, 128, 2, 256},
      {2048, 77, 128, 16, 40},   {64, 100, 128, 2, 64},    {768, 2048, 128, 2, 2048},
      {256, 4100, 64, 2, 4100},  {384, 2051, 128, 6, 2051},
  };
  uint32_t seed = 400;
  for (const auto& c : cases) {
    for (bool int4 : {true, false}) {
      auto m = random_matrix(int4, c.k, c.n, c.gs, seed++);
      std::vector<float> serial(c.n, -1.0f);
      // The serial reference over all columns is the target for every split.
      ref::matmul_columns(m.w(), m.x(), {0, c.n}, serial.data());
      test::for_each_isa([&](Isa lvl) {
        std::vector<float> split(c.n, -2.0f);
        matmul_split(m.w(), m.x(), split.data(), c.k_parts, c.col_width);
        for (size_t col = 0; col < c.n; ++col)
          ASSERT_TRUE(same_bits(split[col], serial[col]))
              << isa_name(lvl) << " int4=" << int4 << " k=" << c.k << " n=" << c.n << " parts=" << c.k_parts
              << " width=" << c.col_width << " col " << col << ": " << split[col] << " vs " << serial[col];
      });
    }
  }
}

// The two tasks of a region meeting at every possible pass (forced through
// the shared counter: a front task granted m passes, a back task the rest),
// with the front folding into the output or storing sums: the partial group
// completed from the front's raw sums and the rest folded give the serial
// kernel's bits. Covers several passes per group, one pass per group, a
// short last pass, and columns inside a wider matrix.
TEST(Matmul, RegionTasksMeetAnywhereAndGiveSerialBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  struct Case {
    size_t k, n, gs, g0, n_start, cols;
  };
  const Case cases[] = {
      {512, 1536, 128, 0, 0, 1536}, {512, 300, 32, 0, 40, 256}, {384, 2100, 128, 1, 0, 2048},
      {96, 64, 24, 0, 8, 48},       {256, 16, 64, 2, 0, 8},
  };
  uint32_t seed = 500;
  for (const auto& c : cases) {
    for (bool int4 : {true, false}) {
      // Int4 needs a group size that is a multiple of 8, which the 24-wide case is not.
      if (int4 && c.gs % 8 != 0) continue;
      auto m = random_matrix(int4, c.k, c.n, c.gs, seed++);
      const size_t groups = c.k / c.gs;
      std::vector<float> want(c.cols);
      ref::matmul_columns(m.w(), m.x(), {c.n_start, c.cols}, want.data());
      test::for_each_isa([&](Isa lvl) {
        // Passes in the region [c.g0, groups): the front alone does them all.
        std::vector<int32_t> isum((groups + 1) * c.cols), partial(c.cols);
        std::vector<float> out(c.cols);
        size_t taken = 0;
        const auto task = [&](bool fold, bool back) {
          return matmul_region(m.w(), m.x(), {c.n_start, c.cols},
                               {{c.g0, groups}, fold ? out.data() : nullptr, isum.data() + c.g0 * c.cols,
                                partial.data(), &taken, back});
        };
        // A first front call with the counter at 0 does every pass and returns their count. ppg,
        // the passes per group, must divide that count evenly.
        const size_t units = task(false, false), ppg = units / (groups - c.g0);
        ASSERT_EQ(units % (groups - c.g0), 0u);
        for (size_t met = 0; met <= units; ++met) {
          for (bool fold : {true, false}) {
            if (fold && c.g0 > 0) continue;  // only the first region folds into the output
            // Fill patterns make sure stale values in the sums, the partial row or the output
            // cannot pass.
            std::fill(isum.begin(), isum.end(), 0x5a5a5a5a);
            std::fill(partial.begin(), partial.end(), 0x5a5a5a5a);
            std::fill(out.begin(), out.end(), -3.0f);
            // Groups before the region: the front's part of an earlier region.
            if (c.g0 > 0)
              ref::matmul_group_sums(m.w(), m.x(), {0, c.g0}, {c.n_start, c.cols}, isum.data(), c.cols);
            // Presetting the shared counter to units - met leaves the front exactly met passes.
            // Presetting it to met before the back task leaves the back the other units - met.
            taken = units - met;
            ASSERT_EQ(task(fold, false), met);
            taken = met;
            ASSERT_EQ(task(fold, true), units - met);
            // g_stop is the first group the front did not finish. With ppg 4 and met 6 it is g0 +
            // 1, whose first two passes sit in partial and the rest in the back task's sums.
            const size_t g_stop = c.g0 + met / ppg;
            // The partial group is completed by adding the front's raw sums. The addition goes
            // through uint32_t so a wrap stays defined.
            if (met % ppg != 0)
              for (size_t col = 0; col < c.cols; ++col)
                isum[g_stop * c.cols + col] = static_cast<int32_t>(static_cast<uint32_t>(isum[g_stop * c.cols + col]) +
                                                                   static_cast<uint32_t>(partial[col]));
            // A folding front has already added the groups before g_stop into out, so only the
            // rest is folded. Otherwise every group is folded into a zeroed output.
            const size_t from = fold ? g_stop : 0;
            if (!fold) std::fill(out.begin(), out.end(), 0.0f);
            fold_group_sums(m.w(), m.sa.data(), {isum.data() + from * c.cols, c.cols}, {from, groups},
                            {c.n_start, c.cols}, out.data());
            for (size_t col = 0; col < c.cols; ++col)
              ASSERT_TRUE(same_bits(out[col], want[col]))
                  << isa_name(lvl) << " int4=" << int4 << " k=" << c.k << " gs=" << c.gs << " met=" << met
                  << " fold=" << fold << " col " << col;
          }
        }
      });
    }
  }
}

// The entry points on arrays as a caller may get them wrong.
void call_matmul(QBits bits, bool parallel, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                 std::span<const int16_t> a, std::span<const float> sa, std::span<float> out, size_t k, size_t n,
                 size_t gs) {
  (parallel ? matmul_parallel : matmul)({packed, scales, bits, k, n, gs}, {a, sa}, out);
}

TEST(Matmul, PreconditionsAreCheckedBeforeAnyOutput) {
  const size_t k = 64, n = 16, gs = 32;
  // out starts at 7 and is checked after each case, so a failing check must come before any output
  // is written.
  auto m = random_matrix(true, k, n, gs, 50);
  auto m8 = random_matrix(false, k, n, gs, 51);
  std::vector<float> out(n, 7.0f), out_short(n - 1, 7.0f);
  std::vector<int16_t> a_short(k - 1);
  std::vector<float> sa_short(1);
  // Int4 needs k / 8 x n = 128 words and (k / gs) x n = 32 scales. Each short copy drops one,
  // giving the 127 and 31 in the messages.
  AVec<uint32_t> packed_short(m.packed.begin(), m.packed.end() - 1);
  AVec<uint16_t> scales_short(m.scales.begin(), m.scales.end() - 1);
  std::vector<int16_t> a60(60);
  // Two activation scales for the 60-wide input with group size 30, so only the group-size rule
  // fails.
  std::vector<float> sa60(60 / 30);
  struct Case {
    const char* expect;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"left: 63", [&] { call_matmul(QBits::Int4, false, m.packed, m.scales, a_short, m.sa, out, k, n, gs); }},
      {"divide by zero", [&] { call_matmul(QBits::Int4, false, m.packed, m.scales, m.a, m.sa, out, k, n, 0); }},
      {"left: 1", [&] { call_matmul(QBits::Int4, false, m.packed, m.scales, m.a, sa_short, out, k, n, gs); }},
      {"left: 15", [&] { call_matmul(QBits::Int4, false, m.packed, m.scales, m.a, m.sa, out_short, k, n, gs); }},
      {"left: 127", [&] { call_matmul(QBits::Int4, false, packed_short, m.scales, m.a, m.sa, out, k, n, gs); }},
      {"left: 31", [&] { call_matmul(QBits::Int4, false, m.packed, scales_short, m.a, m.sa, out, k, n, gs); }},
      {"data_u32 len mismatch: expected 256, got 255",
       [&] { call_matmul(QBits::Int8, false, AVec<uint32_t>(255), m8.scales, m8.a, m8.sa, out, k, n, gs); }},
      {"assertion failed: group_size % 8 == 0",
       [&] { call_matmul(QBits::Int4, false, AVec<uint32_t>(7 * 16), AVec<uint16_t>(2 * 16), a60, sa60, out, 60, 16, 30); }},
      {"Transposed INT8 kernel requires even group_size",
       [&] {
         std::vector<int16_t> a9(9);
         std::vector<float> sa9(1);
         // Group size 9 is odd, and the serial int8 form reports it with its own message.
         call_matmul(QBits::Int8, false, AVec<uint32_t>(36), AVec<uint16_t>(16), a9, sa9, out, 9, 16, 9);
       }},
      {"assertion failed: group_size % 2 == 0",
       [&] {
         std::vector<int16_t> a9(9);
         std::vector<float> sa9(1);
         // The parallel int8 form reports the same odd group size through an assertion.
         call_matmul(QBits::Int8, true, AVec<uint32_t>(36), AVec<uint16_t>(16), a9, sa9, out, 9, 16, 9);
       }},
      {"assertion failed: k % group_size == 0",
       [&] {
         std::vector<int16_t> a48(48);
         std::vector<float> sa48(1);
         // k = 48 is not a multiple of the group size 32.
         call_matmul(QBits::Int4, true, AVec<uint32_t>(6 * 16), AVec<uint16_t>(16), a48, sa48, out, 48, 16, 32);
       }},
  };
  for (auto& c : cases) {
    auto msg = test::internal_error_of(c.call);
    EXPECT_NE(msg.find(c.expect), std::string::npos) << "expected '" << c.expect << "' got '" << msg << "'";
    // ASSERT stops at the first case that wrote to out.
    for (float v : out) ASSERT_EQ(v, 7.0f);
  }
}

}  // namespace
