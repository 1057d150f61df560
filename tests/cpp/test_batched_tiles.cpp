// The batched products over the CPU layout's tiles: every token of a batch
// gets, bit for bit, what the one-token product gives that token alone (and
// so the stored layout's reference), at every level, serial and parallel,
// whole matrices and ranges of tiles, through the entry points and through
// every row's bodies called directly.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/bf16.hpp"
#include "helpers.hpp"
#include "kernels/batched_tiles.hpp"
#include "kernels/cpu_tiles.hpp"
#include "kernels/matmul.hpp"
#include "kernels/matvec_tiles.hpp"
#include "kernels/stream_params.hpp"
#include "kernels/weight_forms.hpp"

using namespace talvek;
using test::same_bits;

namespace {

QAct acts(std::span<const int16_t> values, std::span<const float> scales, size_t tokens = 1) {
  QAct x;
  x.values = values;
  x.scales = scales;
  x.tokens = tokens;
  return x;
}

// A matrix in both layouts and the activations of n_tok tokens.
struct Batch {
  unsigned bits;
  size_t k, n, gs, n_tok;
  AVec<uint32_t> packed;
  AVec<uint16_t> scales;
  AVec<uint8_t> tiles;
  PackedMatrix m;
  AVec<int16_t> a;
  std::vector<float> sa;

  size_t groups() const { return k / gs; }
  QAct x() const { return acts(a, sa, n_tok); }
  QAct token(size_t t) const {
    return acts(std::span(a).subspan(t * k, k), std::span(sa).subspan(t * groups(), groups()));
  }
  QMatrix stored() const { return {packed, scales, bits == 4 ? QBits::Int4 : QBits::Int8, k, n, gs}; }
};

Batch random_batch(unsigned bits, size_t k, size_t n, size_t gs, size_t n_tok, uint32_t seed) {
  Batch b{bits, k, n, gs, n_tok, {}, {}, {}, {}, {}, {}};
  b.packed = test::random_ints<uint32_t>(bits == 4 ? (k / 8) * n : (n * k + 3) / 4, seed, 0, 0xFFFFFFFFll);
  b.scales.resize(b.groups() * n);
  const auto sv = test::random_f32(b.scales.size(), seed + 1, 0.02f);
  for (size_t i = 0; i < sv.size(); ++i) b.scales[i] = f32_to_bf16(sv[i]);
  const FormatRow& f = *cpu_form(bits);
  b.tiles.resize(packed_bytes(f, k, n, gs));
  b.m = repack(f,
               {{reinterpret_cast<const uint8_t*>(b.packed.data()), b.packed.size() * 4},
                {reinterpret_cast<const uint8_t*>(b.scales.data()), b.scales.size() * 2},
                k,
                n,
                gs},
               b.tiles);
  b.a = test::random_ints<int16_t>(n_tok * k, seed + 2, -32768, 32767);
  // Token 1 (when there is one) at the extremes, where a lost carry would show.
  if (n_tok > 1)
    for (size_t i = 0; i < k; ++i) b.a[k + i] = static_cast<int16_t>(i % 2 ? 32767 : -32768);
  b.sa = test::random_f32(n_tok * b.groups(), seed + 3, 1e-3f);
  return b;
}

// Every token's columns of `tiles` in out (rows ldo apart) against want
// (rows of want_ld), and nothing past them in each row touched (7.0f).
::testing::AssertionResult rows_match(const std::vector<float>& out, size_t ldo, const std::vector<float>& want,
                                      size_t want_ld, size_t n_tok, size_t cols) {
  for (size_t t = 0; t < n_tok; ++t) {
    for (size_t c = 0; c < cols; ++c)
      if (!same_bits(out[t * ldo + c], want[t * want_ld + c]))
        return ::testing::AssertionFailure()
               << "token " << t << " col " << c << ": " << out[t * ldo + c] << " vs " << want[t * want_ld + c];
    for (size_t c = cols; c < ldo; ++c)
      if (out[t * ldo + c] != 7.0f) return ::testing::AssertionFailure() << "token " << t << " col " << c << " written";
  }
  return ::testing::AssertionSuccess();
}

// The columns of a tile range.
size_t range_columns(const PackedMatrix& m, TileRange r) {
  return r.count() == 0 ? 0 : m.tile_start(r.last - 1) + m.tile_width(r.last - 1) - m.tile_start(r.first);
}

// The one-token product (at the active level) on every token over `tiles`.
std::vector<float> each_token(const Batch& b, TileRange tiles) {
  const size_t cols = range_columns(b.m, tiles);
  std::vector<float> want(b.n_tok * cols);
  for (size_t t = 0; t < b.n_tok; ++t) cpu_matvec(b.m, b.token(t), tiles, want.data() + t * cols);
  return want;
}

struct Shape {
  size_t k, n, gs;
};
// Partial last tiles (13, 65, 130, 600 columns: whole vectors, a block of 8
// and unfused columns), one group, a few and many, a group of 4096, rows of
// group sizes 8 to 256, and the shapes the AMX tiles take (group sizes 64 to
// 256, whole 32s of columns).
const Shape kShapes[] = {{64, 13, 32},   {128, 65, 128}, {256, 600, 64},  {96, 130, 32},  {16, 17, 8},
                         {2048, 72, 128}, {4096, 64, 4096}, {256, 64, 64}, {384, 160, 128}, {512, 96, 256},
                         {1024, 200, 16}};
// Around every threshold of every row (2, 3, 4, 5, 6, 10, 12, 16), token
// blocks of every height and their remainders, several blocks of the AMX
// tiles.
const size_t kTokens[] = {1, 2, 3, 4, 5, 6, 7, 10, 12, 16, 64, 512};

TEST(BatchedTiles, EveryTokenCarriesTheOneTokenBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  uint32_t seed = 700;
  for (const Shape& s : kShapes)
    for (unsigned bits : {4u, 8u})
      for (size_t n_tok : kTokens) {
        if (n_tok == 512 && s.k * s.n > 40000) continue;  // the largest batch on the smaller shapes
        if (n_tok == 64 && s.k * s.n > 400000) continue;
        const Batch b = random_batch(bits, s.k, s.n, s.gs, n_tok, seed++);
        const TileRange all = b.m.all();
        // The reference on the stored layout, for the first and the last token.
        std::vector<float> stored(s.n), got(n_tok * s.n, 7.0f);
        ref::cpu_matmul(b.m, b.x(), all, got.data(), s.n);
        for (size_t t : {size_t{0}, n_tok - 1}) {
          ref::matmul_columns(b.stored(), {b.token(t).values, b.token(t).scales}, {0, s.n}, stored.data());
          for (size_t c = 0; c < s.n; ++c)
            ASSERT_TRUE(same_bits(got[t * s.n + c], stored[c])) << "reference, token " << t << " col " << c;
        }
        test::for_each_isa([&](Isa lvl) {
          const std::vector<float> want = each_token(b, all);
          // Rows a few floats apart, so that a write past a row shows.
          const size_t ldo = s.n + 3;
          for (bool parallel : {false, true}) {
            std::vector<float> out(n_tok * ldo, 7.0f);
            (parallel ? cpu_matmul_parallel : cpu_matmul)(b.m, b.x(), all, out.data(), ldo);
            ASSERT_TRUE(rows_match(out, ldo, want, s.n, n_tok, s.n))
                << isa_name(lvl) << " INT" << bits << " k=" << s.k << " n=" << s.n << " gs=" << s.gs
                << " tokens=" << n_tok << (parallel ? " parallel" : "");
          }
          // A range of tiles that is not the whole matrix (the last tile in it
          // when there are several).
          const size_t tiles = b.m.tiles();
          const TileRange part{tiles / 3, tiles > 1 ? tiles : 1};
          const size_t cols = range_columns(b.m, part);
          const std::vector<float> want_part = each_token(b, part);
          for (bool parallel : {false, true}) {
            std::vector<float> out(n_tok * (cols + 5), 7.0f);
            (parallel ? cpu_matmul_parallel : cpu_matmul)(b.m, b.x(), part, out.data(), cols + 5);
            ASSERT_TRUE(rows_match(out, cols + 5, want_part, cols, n_tok, cols))
                << isa_name(lvl) << " INT" << bits << " n=" << s.n << " tokens=" << n_tok << " tiles [" << part.first
                << ", " << part.last << ")" << (parallel ? " parallel" : "");
          }
        });
      }
}

// Every row of the table this processor can run, with its own prep data.
template <class F>
void for_each_row(F&& f) {
  for (Isa isa : test::vector_levels())
    if (const CpuMatmulKernels* row = cpu_matmul_kernels().row(isa)) f(isa, *row);
}

std::vector<int32_t> prep_of(const CpuMatmulKernels& row, const Batch& b) {
  std::vector<int32_t> prep(row.prep_words(b.m, b.n_tok) + 1);
  row.prepare(b.m, b.a.data(), b.n_tok, prep.data());
  return prep;
}

// The bodies called directly on ranges of tiles, with a row stride: every
// token's columns as the scalar one-token reference gives them, nothing
// outside them written. One token too (the entry points hand it to the
// one-token product, so only this reaches the bodies' blocks of one token),
// and every block height.
TEST(BatchedTiles, EveryBodyGivesEveryTokenTheOneTokenBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  uint32_t seed = 900;
  for (const Shape& s : kShapes)
    for (unsigned bits : {4u, 8u})
      for (size_t n_tok : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 13u, 17u, 33u}) {
        if (s.k * s.n > 200000 && n_tok > 8) continue;
        const Batch b = random_batch(bits, s.k, s.n, s.gs, n_tok, seed++);
        const size_t tiles = b.m.tiles();
        // All tiles, and a range past the first one (with the last when there
        // are several).
        for (const TileRange r : {b.m.all(), TileRange{tiles > 1 ? 1u : 0u, tiles}}) {
          const size_t cols = range_columns(b.m, r), ldo = cols + 8;
          std::vector<float> want(n_tok * cols);
          for (size_t t = 0; t < n_tok; ++t) ref::cpu_matvec(b.m, b.token(t), r, want.data() + t * cols);
          // The panels take whole tiles only.
          const bool whole_last = b.m.tile_width(tiles - 1) == kTileColumns;
          const TileRange whole{r.first, whole_last ? r.last : r.last - 1};
          for_each_row([&](Isa isa, const CpuMatmulKernels& row) {
            if (row.takes != nullptr && !row.takes(b.m)) return;
            const std::vector<int32_t> prep = prep_of(row, b);
            const TileBatch in{b.a.data(), b.sa.data(), prep.data(), n_tok};
            std::vector<float> out(n_tok * ldo, 7.0f);
            row.body(b.m, in, r, out.data(), ldo);
            ASSERT_TRUE(rows_match(out, ldo, want, cols, n_tok, cols))
                << isa_name(isa) << " body INT" << bits << " k=" << s.k << " n=" << s.n << " gs=" << s.gs
                << " tokens=" << n_tok << " tiles [" << r.first << ", " << r.last << ")";
            if (row.panels == nullptr || whole.count() == 0) return;
            const size_t wcols = whole.count() * kTileColumns;
            std::vector<int32_t> panel(panel_words(b.m));
            std::vector<float> pout(n_tok * ldo, 7.0f);
            row.panels(b.m, in, whole, pout.data(), ldo, panel.data());
            // want's rows hold `cols` columns, of which the panels wrote the first wcols.
            std::vector<float> pwant(n_tok * wcols);
            for (size_t t = 0; t < n_tok; ++t)
              std::copy_n(want.begin() + static_cast<std::ptrdiff_t>(t * cols), wcols,
                          pwant.begin() + static_cast<std::ptrdiff_t>(t * wcols));
            ASSERT_TRUE(rows_match(pout, ldo, pwant, wcols, n_tok, wcols))
                << isa_name(isa) << " panels INT" << bits << " k=" << s.k << " n=" << s.n << " gs=" << s.gs
                << " tokens=" << n_tok;
          });
        }
      }
}

// Each row takes the calls of its own token counts: the table counts a call at
// a level only from that row's min_tokens on (below it the one-token product
// runs on each token, or a less capable row).
TEST(BatchedTiles, RowsTakeTheirTokenCounts) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const KernelTable<CpuMatmulKernels>& table = cpu_matmul_kernels();
  for (unsigned bits : {4u, 8u}) {
    test::for_each_isa([&](Isa lvl) {
      const CpuMatmulKernels* row = table.row(lvl);
      ASSERT_NE(row, nullptr) << isa_name(lvl);
      const size_t min = bits == 4 ? row->min_tokens.int4 : row->min_tokens.int8;
      ASSERT_GE(min, 1u);
      for (size_t n_tok : {min - 1, min}) {
        if (n_tok == 0) continue;
        const Batch b = random_batch(bits, 256, 128, 64, n_tok, 11);
        std::vector<float> out(n_tok * 128);
        table.reset_calls();
        cpu_matmul(b.m, b.x(), b.m.all(), out.data(), 128);
        EXPECT_EQ(table.calls(lvl) > 0, n_tok >= min) << isa_name(lvl) << " INT" << bits << " tokens " << n_tok;
      }
    });
  }
}

TEST(BatchedTiles, FewerInputsThanAGroupGiveZerosAndEmptyCallsWriteNothing) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  for (unsigned bits : {4u, 8u}) {
    // k = 32 < gs = 64: no group, zeros (the stored rows follow the tiles).
    const Batch b = random_batch(bits, 32, 70, 64, 5, 9);
    test::for_each_isa([&](Isa lvl) {
      for (bool parallel : {false, true}) {
        std::vector<float> out(5 * 70, 7.0f);
        (parallel ? cpu_matmul_parallel : cpu_matmul)(b.m, b.x(), b.m.all(), out.data(), 70);
        for (float v : out) ASSERT_EQ(v, 0.0f) << isa_name(lvl);
      }
      for_each_row([&](Isa isa, const CpuMatmulKernels& row) {
        if (isa != lvl || (row.takes != nullptr && !row.takes(b.m))) return;
        const std::vector<int32_t> prep = prep_of(row, b);
        std::vector<float> out(5 * 70, 7.0f);
        row.body(b.m, {b.a.data(), b.sa.data(), prep.data(), 5}, b.m.all(), out.data(), 70);
        for (float v : out) ASSERT_EQ(v, 0.0f) << isa_name(isa);
      });
    });
    // No tokens, no tiles, no columns: nothing written.
    const Batch c = random_batch(bits, 128, 96, 32, 3, 10);
    std::vector<float> out(3 * 96, 7.0f);
    for (bool parallel : {false, true}) {
      const auto call = parallel ? cpu_matmul_parallel : cpu_matmul;
      call(c.m, acts({}, {}, 0), c.m.all(), out.data(), 96);
      call(c.m, c.x(), {1, 1}, out.data(), 96);
      const Batch e = random_batch(bits, 128, 0, 32, 3, 12);
      call(e.m, e.x(), e.m.all(), nullptr, 0);
    }
    for (float v : out) EXPECT_EQ(v, 7.0f);
  }
}

TEST(BatchedTiles, PreconditionsAreCheckedBeforeAnyOutput) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const Batch b = random_batch(4, 128, 80, 64, 3, 3);
  std::vector<float> out(3 * 80, 9.0f);
  const std::span<const int16_t> short_a(b.a.data(), 3 * 128 - 1);
  const std::span<const float> short_sa(b.sa.data(), 3 * 2 - 1);
  PackedMatrix wrong_size = b.m, no_groups = b.m, not_cpu = b.m;
  wrong_size.bytes = wrong_size.bytes.first(wrong_size.bytes.size() - 4);
  no_groups.group_size = 0;
  not_cpu.form = nullptr;
  struct Case {
    const char* expect;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"left: 383",
       [&] { cpu_matmul(b.m, acts(short_a, b.sa, 3), b.m.all(), out.data(), 80); }},
      {"left: 5",
       [&] { cpu_matmul_parallel(b.m, acts(b.a, short_sa, 3), b.m.all(), out.data(), 80); }},
      {"sizes overflow",
       [&] { cpu_matmul(b.m, acts(b.a, b.sa, SIZE_MAX / 2), b.m.all(), out.data(), 80); }},
      {"tiles [1, 3) of a matrix of 2", [&] { cpu_matmul(b.m, b.x(), {1, 3}, out.data(), 80); }},
      {"left: 5436", [&] { cpu_matmul_parallel(wrong_size, b.x(), b.m.all(), out.data(), 80); }},
      {"divide by zero", [&] { cpu_matmul(no_groups, b.x(), b.m.all(), out.data(), 80); }},
      {"not a CPU-layout matrix", [&] { cpu_matmul(not_cpu, b.x(), b.m.all(), out.data(), 80); }},
  };
  for (const auto& c : cases) {
    const std::string msg = test::internal_error_of(c.call);
    EXPECT_NE(msg.find(c.expect), std::string::npos) << "expected '" << c.expect << "', got '" << msg << "'";
  }
  for (float v : out) EXPECT_EQ(v, 9.0f);
}

// The request distances change how the bodies read, never what they give.
TEST(BatchedTiles, DistancesChangeNoBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const StreamParams before = stream_params();
  for (unsigned bits : {4u, 8u})
    for (size_t n_tok : {3u, 20u}) {
      const Batch b = random_batch(bits, 512, 1536, 128, n_tok, 21);
      std::vector<float> want(n_tok * 1536);
      cpu_matmul(b.m, b.x(), b.m.all(), want.data(), 1536);
      for (uint32_t ahead : {0u, 1024u, 65536u}) {
        set_stream_params({ahead, ahead, ahead});
        std::vector<float> got(n_tok * 1536);
        cpu_matmul_parallel(b.m, b.x(), b.m.all(), got.data(), 1536);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_bits(got[i], want[i])) << ahead << " at " << i;
      }
      set_stream_params(before);
    }
}

}  // namespace
