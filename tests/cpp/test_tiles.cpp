// The CPU layout's tiles: the repack is a bijection, and every level's
// one-token product over tiles gives the stored layout's reference bits.
#include <gtest/gtest.h>

#include "core/bf16.hpp"
#include "helpers.hpp"
#include "kernels/cpu_tiles.hpp"
#include "kernels/matmul.hpp"
#include "kernels/matvec_tiles.hpp"
#include "kernels/weight_forms.hpp"

using namespace talvek;
using test::same_bits;

namespace {

// One random matrix in the stored layout plus one activation vector: packed holds the codes as
// 32-bit words, scales one bf16 scale per group of gs rows per column, a holds k int16 activations
// and sa one float scale per group.
struct Stored {
  unsigned bits;
  size_t k, n, gs;
  AVec<uint32_t> packed;
  AVec<uint16_t> scales;
  std::vector<int16_t> a;
  std::vector<float> sa;

  StoredMatrix stored() const {
    return {{reinterpret_cast<const uint8_t*>(packed.data()), packed.size() * 4},
            {reinterpret_cast<const uint8_t*>(scales.data()), scales.size() * 2},
            k,
            n,
            gs};
  }
  // A bits value of 4 gives Int4 and any other value Int8.
  QMatrix qmatrix() const { return {packed, scales, bits == 4 ? QBits::Int4 : QBits::Int8, k, n, gs}; }
  QAct act() const { return {.values = a, .scales = sa}; }
};

Stored random_stored(unsigned bits, size_t k, size_t n, size_t gs, uint32_t seed) {
  Stored m{bits, k, n, gs, {}, {}, {}, {}};
  // Four-bit codes take k/8 words per column (k=64, n=13 gives 104 words), and eight-bit codes
  // take one byte each, with n*k bytes rounded up to whole words.
  const size_t words = bits == 4 ? (k / 8) * n : (n * k + 3) / 4;
  m.packed = test::random_ints<uint32_t>(words, seed, 0, 0xFFFFFFFFll);
  // There is one scale per whole group per column, and integer division drops rows past the last
  // whole group, so k=96, gs=64 gives 1×40 = 40 scales and gs=0 gives none.
  m.scales.resize((gs == 0 ? 0 : k / gs) * n);
  // The offsets seed+1 to seed+3 keep the four arrays unlike each other while everything still
  // follows from one seed.
  const auto sv = test::random_f32(m.scales.size(), seed + 1, 0.02f);
  for (size_t i = 0; i < sv.size(); ++i) m.scales[i] = f32_to_bf16(sv[i]);
  const auto av = test::random_ints<int16_t>(k, seed + 2, -32768, 32767);
  m.a.assign(av.begin(), av.end());
  m.sa = test::random_f32(gs == 0 ? 0 : k / gs, seed + 3, 1e-3f);
  return m;
}

struct Packed {
  AVec<uint8_t> bytes;
  PackedMatrix m;
};

// The buffer is sized by packed_bytes for this width's CPU form before repack writes the tiled
// layout into it and returns the view.
Packed pack(const Stored& s) {
  const FormatRow& f = *cpu_form(s.bits);
  Packed p;
  p.bytes.resize(packed_bytes(f, s.k, s.n, s.gs));
  p.m = repack(f, s.stored(), p.bytes);
  return p;
}

struct Shape {
  size_t k, n, gs;
};
// Partial last tiles (13, 65, 600, 4101 columns, a block of 8 plus 5 unfused
// columns), one and many groups, odd group counts, rows past the last whole
// group (96 / 64), fewer inputs than a group.
const Shape kShapes[] = {{64, 13, 32},   {128, 64, 128},  {256, 65, 32},  {256, 600, 64},   {512, 1536, 128},
                         {384, 72, 128}, {96, 40, 64},    {64, 200, 16},  {16, 17, 8},      {192, 130, 64},
                         {32, 8, 64},    {8240, 24, 8},   {256, 4101, 128}, {2048, 128, 128}, {64, 1, 32}};

}  // namespace

TEST(Tiles, RepackThenUnpackGivesTheStoredBytes) {
  uint32_t seed = 1;
  for (unsigned bits : {4u, 8u})
    for (const Shape& s : kShapes) {
      if (bits == 8 && s.k * s.n % 4 != 0 && s.k * s.n < 4) continue;
      const Stored st = random_stored(bits, s.k, s.n, s.gs, seed++);
      const Packed p = pack(st);
      EXPECT_EQ(p.bytes.size(), st.packed.size() * 4 + st.scales.size() * 2) << "the packed form is the stored size";
      // These are zero-filled, so a word or scale that unpack never writes shows as a mismatch
      // unless its stored value is zero.
      AVec<uint32_t> codes(st.packed.size(), 0);
      AVec<uint16_t> scales(st.scales.size(), 0);
      cpu_form(bits)->unpack(p.m, {{reinterpret_cast<uint8_t*>(codes.data()), codes.size() * 4},
                                   {reinterpret_cast<uint8_t*>(scales.data()), scales.size() * 2}});
      EXPECT_EQ(codes, st.packed) << bits << " k=" << s.k << " n=" << s.n << " gs=" << s.gs;
      EXPECT_EQ(scales, st.scales) << bits << " k=" << s.k << " n=" << s.n << " gs=" << s.gs;
    }
}

// With n=600 the assertions imply 64-column tiles: nine full ones and a last of 600 − 9×64 = 24
// columns.
TEST(Tiles, EachTileIsOneRunAndTheRangesTile) {
  const Stored st = random_stored(4, 256, 600, 64, 3);
  const Packed p = pack(st);
  ASSERT_EQ(p.m.tiles(), 10u);
  std::size_t end = 0;
  // Each tile's run must start where the previous one ended and hold tile_width × output_bytes
  // bytes, so the tiles lie end to end in ascending order and their sizes sum to tiled_bytes.
  for (std::size_t t = 0; t < p.m.tiles(); ++t) {
    const auto run = p.m.tile_bytes({t, t + 1});
    EXPECT_EQ(run.data(), p.bytes.data() + end);
    EXPECT_EQ(run.size(), p.m.tile_width(t) * p.m.output_bytes);
    end += run.size();
  }
  EXPECT_EQ(end, p.m.tiled_bytes());
  EXPECT_EQ(p.m.tile_width(9), 24u);
}

TEST(Tiles, EveryLevelGivesTheStoredReferenceBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  uint32_t seed = 100;
  for (unsigned bits : {4u, 8u})
    for (const Shape& s : kShapes) {
      // This drops {96, 40, 64} and {32, 8, 64}, but keeps {8240, 24, 8}, since 8240 = 1030×8.
      if (s.gs > s.k || s.k % s.gs != 0) continue;  // the kernels take whole groups
      const Stored st = random_stored(bits, s.k, s.n, s.gs, seed++);
      const Packed p = pack(st);
      // Each output buffer has its own sentinel (−1, −2, −3, −4), so an unwritten column fails and
      // its value shows which buffer it came from.
      std::vector<float> want(s.n, -1.0f);
      ref::matmul_columns(st.qmatrix(), {st.a, st.sa}, {0, s.n}, want.data());
      std::vector<float> scalar(s.n, -2.0f);
      ref::cpu_matvec(p.m, st.act(), p.m.all(), scalar.data());
      for (size_t c = 0; c < s.n; ++c) ASSERT_TRUE(same_bits(scalar[c], want[c])) << "scalar col " << c;
      // cpu_matvec takes no level argument, so lvl only names the level in failure messages.
      test::for_each_isa([&](Isa lvl) {
        std::vector<float> got(s.n, -3.0f);
        cpu_matvec(p.m, st.act(), p.m.all(), got.data());
        for (size_t c = 0; c < s.n; ++c)
          ASSERT_TRUE(same_bits(got[c], want[c])) << isa_name(lvl) << " bits=" << bits << " k=" << s.k
                                                  << " n=" << s.n << " gs=" << s.gs << " col " << c << ": " << got[c]
                                                  << " vs " << want[c];
        // Any tile range gives its columns' bits.
        const size_t t0 = p.m.tiles() / 3, t1 = p.m.tiles() - p.m.tiles() / 4;
        std::vector<float> part(s.n, -4.0f);
        cpu_matvec(p.m, st.act(), {t0, t1}, part.data());
        // The output of a range starts at index 0 with its first column, and the bound stops at n
        // because the last tile can be partial.
        for (size_t c = t0 * kTileColumns; c < std::min(s.n, t1 * kTileColumns); ++c)
          ASSERT_TRUE(same_bits(part[c - t0 * kTileColumns], want[c])) << isa_name(lvl) << " range col " << c;
      });
    }
}

TEST(Tiles, FewerInputsThanAGroupGiveZeros) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  // With k=32 and gs=64, k/gs = 0 groups, so there are no scales and every sum is empty; each
  // output must be exactly zero.
  const Stored st = random_stored(4, 32, 70, 64, 9);
  const Packed p = pack(st);
  std::vector<float> got(70, -1.0f);
  cpu_matvec(p.m, st.act(), p.m.all(), got.data());
  for (float v : got) EXPECT_EQ(v, 0.0f);
}

// Each thread of a split product gets one contiguous ascending run of the
// matrix and reads nothing else: computing a part with every byte outside its
// run overwritten gives the same bits.
TEST(Tiles, EachPartOfASplitIsOneRunAndReadsOnlyIt) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  for (unsigned bits : {4u, 8u}) {
    const Stored st = random_stored(bits, 256, 600, 64, 21 + bits);
    const Packed p = pack(st);
    std::vector<float> want(st.n);
    cpu_matvec(p.m, st.act(), p.m.all(), want.data());
    for (std::size_t parts : {1u, 2u, 3u, 7u, 10u, 40u}) {
      // The ranges are capped by the tile count, so 40 parts over 10 tiles give 10 ranges.
      const auto ranges = split_tiles(p.m, parts);
      ASSERT_EQ(ranges.size(), std::min<std::size_t>(parts, p.m.tiles()));
      std::size_t next = 0;
      for (const TileRange r : ranges) {
        ASSERT_EQ(r.first, next);
        ASSERT_GT(r.count(), 0u);
        next = r.last;
        const auto run = p.m.tile_bytes(r);
        // The buffer is poisoned everywhere except this range's own bytes, which stay at their
        // original offset, so any read outside the run sees 0xA5 instead of the weights.
        AVec<uint8_t> poisoned(p.bytes.size());
        std::fill(poisoned.begin(), poisoned.end(), uint8_t{0xA5});
        const std::size_t at = static_cast<std::size_t>(run.data() - p.bytes.data());
        std::copy(run.begin(), run.end(), poisoned.begin() + static_cast<std::ptrdiff_t>(at));
        const PackedMatrix m = packed_view(*p.m.form, poisoned, st.k, st.n, st.gs);
        std::vector<float> got(r.count() * kTileColumns, -1.0f);
        cpu_matvec(m, st.act(), r, got.data());
        for (std::size_t c = p.m.tile_start(r.first); c < std::min(st.n, r.last * kTileColumns); ++c)
          ASSERT_TRUE(same_bits(got[c - p.m.tile_start(r.first)], want[c])) << bits << " parts " << parts << " col " << c;
      }
      // The last range must end at the final tile, so together the ranges cover every tile.
      EXPECT_EQ(next, p.m.tiles());
    }
    // The split product over the pool gives the serial bits.
    std::vector<float> par(st.n, -1.0f);
    product(p.m, st.act(), par, true);
    for (std::size_t c = 0; c < st.n; ++c) ASSERT_TRUE(same_bits(par[c], want[c]));
  }
}
