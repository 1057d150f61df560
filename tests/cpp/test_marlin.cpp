// Marlin repacking. No GPU kernel runs here, so the layout is proven two ways:
// against a literal transcription of the tile/permute/pack steps, and by an
// inverse that recovers the codes and scales exactly.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "helpers.hpp"
#include "weights/marlin.hpp"
#include "weights/quantize.hpp"

using namespace talvek;

namespace {

// codes[n][k] (unsigned) of a quantized matrix.
std::vector<uint8_t> codes_of(const QuantizedInt4& m) {
  // Each 32-bit packed word holds eight 4-bit codes for consecutive k, lowest nibble first; e.g. k
  // = 9 reads word n*(cols/8) + 1 and shifts by 4. This assumes cols is a multiple of 8.
  std::vector<uint8_t> u(m.rows * m.cols);
  for (uint64_t n = 0; n < m.rows; ++n)
    for (uint64_t k = 0; k < m.cols; ++k) u[n * m.cols + k] = (m.packed[n * (m.cols / 8) + k / 8] >> (4 * (k % 8))) & 0xF;
  return u;
}
std::vector<uint8_t> codes_of(const QuantizedInt8& m) {
  std::vector<uint8_t> u(m.rows * m.cols);
  // INT8 codes are stored signed, so XOR 0x80 maps -128..127 onto 0..255; a stored 0 becomes 128.
  // This offset is why zero matrices repack to 0x80 bytes.
  for (uint64_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(m.packed[i]) ^ 0x80;
  return u;
}

// The repack exactly as its steps read: unpack, tile, permute, pack, scales.
template <class Q>
MarlinMatrix literal_repack(const Q& m, bool int4) {
  const uint64_t N = m.rows, K = m.cols, gs = m.group_size;
  const auto u = codes_of(m);
  std::vector<uint8_t> T(N * K), P(N * K);
  // Splits K into 16-deep slabs and N into 16-wide blocks. Each 256-entry tile is stored
  // transposed, k offset i major and n offset j minor, so T[t][s][i][j] = u[16s+j][16t+i].
  for (uint64_t t = 0; t < K / 16; ++t)
    for (uint64_t s = 0; s < N / 16; ++s)
      for (uint64_t i = 0; i < 16; ++i)
        for (uint64_t j = 0; j < 16; ++j) T[t * 16 * N + s * 256 + i * 16 + j] = u[(16 * s + j) * K + 16 * t + i];
  // The tile table is indexed per 1024-entry group, which is four tiles or 64 columns of N. This
  // is why N must be a multiple of 64.
  const auto& tp = int4 ? marlin_tables::tile_perm_int4() : marlin_tables::tile_perm_int8();
  // Gathers P[x] = T[tp[x]] inside each 1024 group of a slab; unpack scatters with the same table
  // to undo this.
  for (uint64_t t = 0; t < K / 16; ++t)
    for (uint64_t b = 0; b < N / 64; ++b)
      for (uint64_t x = 0; x < 1024; ++x) P[t * 16 * N + 1024 * b + x] = T[t * 16 * N + 1024 * b + tp[x]];
  MarlinMatrix out;
  // A slab holds 16*N codes, so N = 64 gives 128 words for INT4 (8 per word) and 256 for INT8 (4
  // per word).
  const uint64_t per = int4 ? 8 : 4, words = 16 * N / per;
  out.packed.assign((K / 16) * words, 0);
  // The lowest-index code goes into the lowest bits, matching the nibble order that codes_of
  // reads.
  for (uint64_t t = 0; t < K / 16; ++t)
    for (uint64_t w = 0; w < words; ++w)
      for (uint64_t i = 0; i < per; ++i)
        out.packed[t * words + w] |= static_cast<uint32_t>(P[t * 16 * N + per * w + i]) << ((int4 ? 4 : 8) * i);
  // Transposes the scales from row-major [n][group] to [group][n] before permuting.
  std::vector<uint16_t> S((K / gs) * N);
  for (uint64_t n = 0; n < N; ++n)
    for (uint64_t g = 0; g < K / gs; ++g) S[g * N + n] = m.scales[n * (K / gs) + g];
  out.scales.resize(S.size());
  // Several groups per row use the 64-entry scale table. A single group spanning all of K uses the
  // 32-entry table instead; the shapes {64,128,128} and {192,64,64} exercise that branch.
  if (gs < K) {
    const auto& sp = marlin_tables::scale_perm();
    for (uint64_t c = 0; c < S.size(); c += 64)
      for (uint64_t x = 0; x < 64; ++x) out.scales[c + x] = S[c + sp[x]];
  } else {
    const auto& sp = marlin_tables::scale_perm_single();
    for (uint64_t c = 0; c < S.size(); c += 32)
      for (uint64_t x = 0; x < 32; ++x) out.scales[c + x] = S[c + sp[x]];
  }
  return out;
}

// Inverse of the repack: packed words and permuted scales back to the codes
// (row-major, [N][K]) and the row-major scales.
std::pair<std::vector<uint8_t>, std::vector<uint16_t>> unpack(const MarlinMatrix& mm, bool int4) {
  // Reverses literal_repack slab by slab. It reads the shape from the MarlinMatrix rather than
  // from a quantized source, so padded matrices can be inspected too.
  const uint64_t N = mm.n, K = mm.k, gs = mm.group_size;
  const uint64_t per = int4 ? 8 : 4, words = 16 * N / per;
  const auto& tp = int4 ? marlin_tables::tile_perm_int4() : marlin_tables::tile_perm_int8();
  std::vector<uint8_t> u(N * K);
  for (uint64_t t = 0; t < K / 16; ++t) {
    std::vector<uint8_t> P(16 * N), T(16 * N);
    for (uint64_t w = 0; w < words; ++w)
      for (uint64_t i = 0; i < per; ++i)
        P[per * w + i] = (mm.packed[t * words + w] >> ((int4 ? 4 : 8) * i)) & (int4 ? 0xF : 0xFF);
    for (uint64_t b = 0; b < N / 64; ++b)
      for (uint64_t x = 0; x < 1024; ++x) T[1024 * b + tp[x]] = P[1024 * b + x];
    for (uint64_t s = 0; s < N / 16; ++s)
      for (uint64_t i = 0; i < 16; ++i)
        for (uint64_t j = 0; j < 16; ++j) u[(16 * s + j) * K + 16 * t + i] = T[s * 256 + i * 16 + j];
  }
  std::vector<uint16_t> S(mm.scales.size());
  if (gs < K) {
    const auto& sp = marlin_tables::scale_perm();
    for (uint64_t c = 0; c < S.size(); c += 64)
      for (uint64_t x = 0; x < 64; ++x) S[c + sp[x]] = mm.scales[c + x];
  } else {
    const auto& sp = marlin_tables::scale_perm_single();
    for (uint64_t c = 0; c < S.size(); c += 32)
      for (uint64_t x = 0; x < 32; ++x) S[c + sp[x]] = mm.scales[c + x];
  }
  // Restores the [n][group] order that QuantizedInt4/Int8::scales use.
  std::vector<uint16_t> scales(S.size());
  for (uint64_t n = 0; n < N; ++n)
    for (uint64_t g = 0; g < K / gs; ++g) scales[n * (K / gs) + g] = S[g * N + n];
  return {u, scales};
}

struct Shape {
  uint64_t n, k, gs;
};
// Every n is a multiple of 64, every k a multiple of 16, and each gs divides k, so all shapes are
// valid tile inputs.
const Shape kShapes[] = {{64, 16, 16}, {64, 128, 128}, {128, 256, 32}, {192, 64, 64}, {1536, 512, 128}, {256, 96, 32}};

TEST(Marlin, PermutationTablesArePermutations) {
  // The seen array proves each tile table is a bijection on 0..1023. The scale tables below are
  // only spot-checked.
  for (const auto* t : {&marlin_tables::tile_perm_int4(), &marlin_tables::tile_perm_int8()}) {
    std::vector<bool> seen(1024, false);
    for (uint32_t v : *t) {
      ASSERT_LT(v, 1024u);
      ASSERT_FALSE(seen[v]);
      seen[v] = true;
    }
  }
  EXPECT_EQ(marlin_tables::scale_perm()[1], 8u);
  EXPECT_EQ(marlin_tables::scale_perm()[8], 1u);
  EXPECT_EQ(marlin_tables::scale_perm_single()[2], 8u);
}

TEST(Marlin, Int4MatchesLiteralStepsAndInvertsExactly) {
  // The seed increments per shape so each shape gets different random data.
  uint32_t seed = 1;
  for (const auto& s : kShapes) {
    auto q = quantize_int4(test::random_bf16(s.n * s.k, seed++), s.n, s.k, s.gs);
    const MarlinMatrix fast = marlin_repack(q);
    const MarlinMatrix lit = literal_repack(q, true);
    // Size is (K/16) slabs times 16N/8 = 2N words.
    ASSERT_EQ(fast.packed.size(), (s.k / 16) * 2 * s.n);
    EXPECT_TRUE(std::equal(fast.packed.begin(), fast.packed.end(), lit.packed.begin())) << s.n << "x" << s.k;
    EXPECT_TRUE(std::equal(fast.scales.begin(), fast.scales.end(), lit.scales.begin()));
    auto [codes, scales] = unpack(fast, true);
    EXPECT_EQ(codes, codes_of(q));
    EXPECT_TRUE(std::equal(scales.begin(), scales.end(), q.scales.begin()));
    // A second call must reproduce the same words, so repacking keeps no state that changes the
    // output.
    const MarlinMatrix again = marlin_repack(q);
    EXPECT_EQ(again.packed, fast.packed);
  }
}

TEST(Marlin, Int8MatchesLiteralStepsAndInvertsExactly) {
  uint32_t seed = 50;
  for (const auto& s : kShapes) {
    auto q = quantize_int8(test::random_bf16(s.n * s.k, seed++), s.n, s.k, s.gs);
    const MarlinMatrix fast = marlin_repack_int8(q);
    const MarlinMatrix lit = literal_repack(q, false);
    // INT8 packs 4 codes per word, so each slab holds 16N/4 = 4N words.
    ASSERT_EQ(fast.packed.size(), (s.k / 16) * 4 * s.n);
    EXPECT_TRUE(std::equal(fast.packed.begin(), fast.packed.end(), lit.packed.begin())) << s.n << "x" << s.k;
    auto [codes, scales] = unpack(fast, false);
    EXPECT_EQ(codes, codes_of(q));
    EXPECT_TRUE(std::equal(scales.begin(), scales.end(), q.scales.begin()));
  }
}

TEST(Marlin, ZeroMatricesGiveTheMidpointCodes) {
  auto q4 = quantize_int4(std::vector<uint16_t>(64 * 32, 0), 64, 32, 32);
  // The test asserts that all-zero input quantizes to code 8 in every nibble, so every repacked
  // word is 0x88888888.
  for (uint32_t w : marlin_repack(q4).packed) ASSERT_EQ(w, 0x88888888u);
  auto q8 = quantize_int8(std::vector<uint16_t>(64 * 32, 0), 64, 32, 16);
  for (uint32_t w : marlin_repack_int8(q8).packed) ASSERT_EQ(w, 0x80808080u);
}

TEST(Marlin, SmallestMatrixIsOneRowOf128Words) {
  auto q = quantize_int4(test::random_bf16(64 * 16, 3), 64, 16, 16);
  const MarlinMatrix m = marlin_repack(q);
  // One slab times 2*64 words gives 128; scales are (16/16)*64 = 64.
  EXPECT_EQ(m.packed.size(), 128u);
  EXPECT_EQ(m.scales.size(), 64u);
  // Word 0: positions 0, 8, 0, 8, 1, 9, 1, 9 of columns 0, 0, 8, 8, 0, 0, 8, 8.
  const auto u = codes_of(q);
  // u is [64][16] row-major, hence the index n*16 + k.
  auto code = [&](uint64_t n, uint64_t k) { return static_cast<uint32_t>(u[n * 16 + k]); };
  const uint32_t want = code(0, 0) | code(0, 8) << 4 | code(8, 0) << 8 | code(8, 8) << 12 | code(0, 1) << 16 |
                        code(0, 9) << 20 | code(8, 1) << 24 | code(8, 9) << 28;
  EXPECT_EQ(m.packed[0], want);
}

TEST(Marlin, ShapeChecks) {
  auto q = quantize_int4(test::random_bf16(64 * 24, 4), 64, 24, 8);
  // K = 24 fails before N is checked, and the message must match exactly.
  EXPECT_EQ(test::internal_error_of([&] { marlin_repack(q); }), "K (24) must be divisible by 16");
  auto q2 = quantize_int4(test::random_bf16(48 * 32, 5), 48, 32, 32);
  EXPECT_EQ(test::internal_error_of([&] { marlin_repack(q2); }), "N (48) must be divisible by 64 (Marlin tile constraint)");
}

ExpertWeights expert(uint64_t hidden, uint64_t inter, uint64_t gs, bool int8, uint32_t seed) {
  // Gate and up are [inter][hidden] and down is [hidden][inter]; the three seeds differ so the
  // matrices differ.
  auto g = test::random_bf16(inter * hidden, seed), u = test::random_bf16(inter * hidden, seed + 1),
       d = test::random_bf16(hidden * inter, seed + 2);
  if (int8) return {quantize_int8(g, inter, hidden, gs), quantize_int8(u, inter, hidden, gs), quantize_int8(d, hidden, inter, gs)};
  return {quantize_int4(g, inter, hidden, gs), quantize_int4(u, inter, hidden, gs), quantize_int4(d, hidden, inter, gs)};
}

TEST(Marlin, ExpertConversionStacksGateUpAndPadsDown) {
  // With hidden = inter = 2880, w2 gains 64 rows, and 4096 is unchanged. When the two sizes
  // differ, as in 2880 and 1536, no padding is applied.
  EXPECT_EQ(marlin_w2_padded_n(2880, 2880), 2944u);
  EXPECT_EQ(marlin_w2_padded_n(4096, 4096), 4096u);
  EXPECT_EQ(marlin_w2_padded_n(2880, 1536), 2880u);
  for (bool int8 : {false, true}) {
    // hidden = inter = 320 is not a multiple of 256: w2 gets 64 zero rows.
    const uint64_t h = 320, gs = 64;
    auto e = expert(h, h, gs, int8, 7);
    auto u = marlin_layout(e, int8 ? 8 : 4);
    const uint64_t p = int8 ? 4 : 8;
    // w13 stacks gate and up, giving N = 2h and K = h, so it holds (K/16)*(16*2h/p) = 2h*h/p
    // words.
    EXPECT_EQ(u.w13_packed.size(), (h / p) * 2 * h);
    EXPECT_EQ(u.w2_packed.size(), (h / p) * (h + 64));
    EXPECT_EQ(u.w2_scales.size(), (h / gs) * (h + 64));
    EXPECT_EQ(u.num_bits, int8 ? 8 : 4);
    MarlinMatrix w2{u.w2_packed, u.w2_scales, h, h + 64, gs};
    auto [codes, scales] = unpack(w2, !int8);
    // Rows h..h+63 are padding and must carry zero scales.
    for (uint64_t n = h; n < h + 64; ++n)
      for (uint64_t g = 0; g < h / gs; ++g) ASSERT_EQ(scales[n * (h / gs) + g], 0) << n;
    // gate rows first, then up rows, in the w13 matrix
    MarlinMatrix w13{u.w13_packed, u.w13_scales, h, 2 * h, gs};
    auto [c13, s13] = unpack(w13, !int8);
    std::vector<uint8_t> gate_codes = int8 ? codes_of(std::get<QuantizedInt8>(e.gate)) : codes_of(std::get<QuantizedInt4>(e.gate));
    // Gate's h rows of codes are row-major, so they must equal the leading h*h codes of the
    // unpacked w13.
    EXPECT_TRUE(std::equal(gate_codes.begin(), gate_codes.end(), c13.begin()));
  }
  auto e4 = expert(128, 64, 32, false, 9);
  auto u4 = marlin_layout(e4, 4);
  // Here w2 is [128][64]: K = 64 and N = 128, with no extra rows.
  EXPECT_EQ(u4.w2_packed.size(), (64 / 8) * 128u);  // no padding when hidden != inter
}

TEST(Marlin, VariantChecks) {
  auto e4 = expert(64, 32, 32, false, 11);
  auto e8 = expert(64, 32, 32, true, 12);
  // In INT4 mode the down mismatch produces the generic message without naming the matrix.
  EXPECT_EQ(test::internal_error_of([&] { marlin_layout({e4.gate, e4.up, e8.down}, 4); }),
            "Expected INT4 weight, got INT8");
  // Each INT8 case swaps exactly one matrix, so each message pins which matrix is checked.
  EXPECT_EQ(test::internal_error_of([&] { marlin_layout(e4, 8); }),
            "Expected INT8 gate for Marlin INT8");
  EXPECT_EQ(test::internal_error_of([&] { marlin_layout({e8.gate, e4.up, e8.down}, 8); }),
            "Expected INT8 up for Marlin INT8");
  EXPECT_EQ(test::internal_error_of([&] { marlin_layout({e8.gate, e8.up, e4.down}, 8); }),
            "Expected INT8 down for Marlin INT8");
  // inter not a multiple of 32: w13 has N = 2 * inter, not a multiple of 64
  auto odd = expert(64, 48, 16, false, 13);
  EXPECT_EQ(test::internal_error_of([&] { marlin_layout(odd, 4); }),
            "N (96) must be divisible by 64 (Marlin tile constraint)");
}

TEST(Marlin, TimingLogIsThinned) {
  test::LogCapture cap("debug");
  // Resetting the counters makes the call count start at zero regardless of earlier tests.
  reset_repack_log_counters();
  auto q = quantize_int4(test::random_bf16(64 * 16, 3), 64, 16, 16);
  for (int i = 0; i < 12; ++i) marlin_repack(q);
  // Of these twelve calls, only the first five log, so calls 5 through 11 are silent.
  EXPECT_EQ(cap.count("marlin_repack [64×16] total="), 5);  // calls 0-4
  for (int i = 12; i < 385; ++i) marlin_repack(q);
  EXPECT_EQ(cap.count("marlin_repack [64×16] total="), 6);  // and call 384
  auto q8 = quantize_int8(test::random_bf16(64 * 16, 3), 64, 16, 16);
  marlin_repack_int8(q8);
  // The INT8 variant keeps its own counter, so its first call logs even after 385 INT4 calls.
  EXPECT_EQ(cap.count("marlin_repack_int8 [64×16] total="), 1);
  for (const auto& r : cap.recs)
    if (r.msg.find("marlin_repack [") != std::string::npos) {
      // Only INT4 repack lines are checked for the logging target.
      EXPECT_EQ(r.target, "talvek::weights::marlin");
    }
}

}  // namespace
