// The GGML forms in tiles: the repack is a bijection for every form, and
// every level's product over tiles gives the bits of the type's reference on
// the stored rows, for one token and for batches, over whole matrices and
// parts of them; Q5_K and Q6_K agree with the f64 product of the decoded
// blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "helpers.hpp"
#include "kernels/ggml_tiles.hpp"
#include "kernels/gguf_matvec.hpp"
#include "kernels/weight_forms.hpp"

using namespace talvek;
using test::same_bits;

namespace {

const GgmlType kAllForms[] = {GgmlType::F32,  GgmlType::F16,  GgmlType::BF16, GgmlType::Q4_0, GgmlType::Q5_0,
                              GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K};
const GgmlType kIntForms[] = {GgmlType::Q8_0, GgmlType::Q4_0, GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K};

using RefFn = void (*)(const GgmlMatrix&, const BlockActivation&, float*);
RefFn ref_of(GgmlType t) {
  switch (t) {
    case GgmlType::Q8_0: return &ref::matvec_q8_0;
    case GgmlType::Q4_0: return &ref::matvec_q4_0;
    case GgmlType::Q4_K: return &ref::matvec_q4_k;
    case GgmlType::Q5_K: return &ref::matvec_q5_k;
    default: return &ref::matvec_q6_k;
  }
}

// Stored rows of random blocks (finite scales; for the float types, random
// bytes whose values are finite).
std::vector<uint8_t> stored_rows(GgmlType t, std::size_t n, std::size_t k, uint32_t seed) {
  const std::size_t blocks = n * (k / ggml_block_elems(t));
  if (ggml_block_elems(t) > 1) return test::random_ggml_blocks(t, blocks, seed);
  std::vector<uint8_t> v(blocks * ggml_block_bytes(t));
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(rng() & (i % 2 ? 0x3F : 0xFF));
  return v;
}

struct Packed {
  AVec<uint8_t> bytes;
  PackedMatrix m;
};
Packed pack(GgmlType t, const std::vector<uint8_t>& rows, std::size_t n, std::size_t k) {
  const FormatRow& f = *ggml_form(t);
  const std::size_t gs = ggml_block_elems(t);
  Packed p;
  p.bytes.resize(packed_bytes(f, k, n, gs));
  p.m = repack(f, {.codes = rows, .scales = {}, .k = k, .n = n, .group_size = gs}, p.bytes);
  return p;
}

// Tokens of k activation values quantized per block of 32 (token 1, when
// there is one, at the extremes of int16, where a lost carry would show).
struct Tokens {
  std::size_t k, n;
  AVec<int16_t> q;
  AVec<float> s;
  AVec<int32_t> sums;
  Tokens(std::size_t k_, std::size_t n_, uint32_t seed) : k(k_), n(n_), q(n_ * k_), s(n_ * (k_ / 32)), sums(n_ * (k_ / 32)) {
    const std::size_t kb = k / 32;
    for (std::size_t t = 0; t < n; ++t) {
      std::vector<float> x = test::random_f32(k, seed + static_cast<uint32_t>(t), 2.0f);
      if (k >= 64)
        for (std::size_t i = 32; i < 64; ++i) x[i] = 0.0f;  // an all-zero block
      std::vector<float> xw(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(kb * 32));
      gguf_quantize_blocks(xw, std::span(q).subspan(t * k, kb * 32), std::span(s).subspan(t * kb, kb),
                           std::span(sums).subspan(t * kb, kb));
      for (std::size_t i = kb * 32; i < k; ++i) q[t * k + i] = 7;  // past the last block: never read
      if (t == 1) {
        for (std::size_t i = 0; i < kb * 32; ++i) q[k + i] = static_cast<int16_t>(i % 3 ? 32767 : -32768);
        for (std::size_t j = 0; j < kb; ++j) {
          int32_t sum = 0;
          for (std::size_t i = 0; i < 32; ++i) sum += q[k + 32 * j + i];
          sums[kb + j] = sum;
        }
      }
    }
  }
  QAct act() const { return {.values = q, .scales = s, .sums = sums, .f32 = {}, .tokens = n}; }
  BlockActivation token(std::size_t t) const {
    const std::size_t kb = k / 32;
    return {std::span(q).subspan(t * k, k), std::span(s).subspan(t * kb, kb), std::span(sums).subspan(t * kb, kb)};
  }
};

// The levels with a row in the table that this processor has, from kIsaFallback.
std::vector<Isa> table_levels() {
  std::vector<Isa> out;
  for (Isa isa : kIsaFallback)
    if (ggml_tiles::kernels().row(isa) != nullptr && isa_detected(isa)) out.push_back(isa);
  return out;
}

ggml_tiles::TilesFn body(const ggml_tiles::Kernels& k, GgmlType t) {
  switch (t) {
    case GgmlType::Q8_0: return k.q8_0;
    case GgmlType::Q4_0: return k.q4_0;
    case GgmlType::Q4_K: return k.q4_k;
    case GgmlType::Q5_K: return k.q5_k;
    default: return k.q6_k;
  }
}

struct Shape {
  std::size_t k, n;
};
// Whole and partial tiles (n % 16), single blocks and super-blocks, a last
// block followed by values no whole block holds, fewer values than a block.
std::vector<Shape> shapes(GgmlType t) {
  if (ggml_block_elems(t) == 256)
    return {{256, 16}, {256, 1}, {512, 37}, {768, 32}, {300, 21}, {2048, 48}, {64, 18}};
  return {{32, 16}, {32, 1}, {96, 37}, {256, 32}, {40, 21}, {2048, 48}, {16, 18}};
}

}  // namespace

TEST(GgmlTiles, RepackThenUnpackGivesTheStoredBytes) {
  uint32_t seed = 1;
  for (GgmlType t : kAllForms) {
    const FormatRow& f = *ggml_form(t);
    ASSERT_EQ(*f.ggml, t);
    const std::size_t be = ggml_block_elems(t);
    for (const Shape& s : std::vector<Shape>{{be, 1}, {be, 16}, {2 * be, 17}, {3 * be, 5}, {be * 8, 33}, {be, 40}}) {
      const auto rows = stored_rows(t, s.n, s.k, seed++);
      const Packed p = pack(t, rows, s.n, s.k);
      EXPECT_EQ(p.bytes.size(), rows.size()) << "the packed form is the stored size";
      EXPECT_EQ(p.m.tiled_bytes(), rows.size());
      std::vector<uint8_t> back(rows.size(), 0xEE);
      f.unpack(p.m, {.codes = back, .scales = {}});
      EXPECT_EQ(back, rows) << ggml_type_name(t) << " k=" << s.k << " n=" << s.n;
      if (ggml_tiles::has_tiles(t) && s.n >= 16) {
        EXPECT_EQ(p.m.tile_outputs, kGgmlTileRows);
        EXPECT_NE(std::vector<uint8_t>(p.bytes.begin(), p.bytes.end()), rows) << "tiles interleave the rows";
      }
    }
  }
}

TEST(GgmlTiles, EachTileIsOneRunOfItsRows) {
  for (GgmlType t : kIntForms) {
    const std::size_t k = 2 * ggml_block_elems(t), n = 37;
    const auto rows = stored_rows(t, n, k, 3);
    const Packed p = pack(t, rows, n, k);
    ASSERT_EQ(p.m.tiles(), 3u);
    std::size_t end = 0;
    for (std::size_t i = 0; i < p.m.tiles(); ++i) {
      const auto run = p.m.tile_bytes({i, i + 1});
      EXPECT_EQ(run.data(), p.bytes.data() + end);
      EXPECT_EQ(run.size(), p.m.tile_width(i) * p.m.output_bytes);
      end += run.size();
      // A tile unpacks to exactly its rows.
      std::vector<uint8_t> tile_rows(run.size());
      ggml_tiles::unpack_tile(p.m, i, tile_rows.data());
      EXPECT_TRUE(std::equal(tile_rows.begin(), tile_rows.end(), rows.begin() + static_cast<std::ptrdiff_t>(i * 16 * p.m.output_bytes)))
          << ggml_type_name(t) << " tile " << i;
    }
    EXPECT_EQ(end, p.m.tiled_bytes());
    EXPECT_EQ(p.m.tile_width(2), 5u);
  }
}

// Every row of the table, called directly and through the form with the
// kernels capped at it, gives every token the reference's bits: one token,
// batches, whole matrices and ranges of tiles.
TEST(GgmlTiles, EveryLevelGivesTheReferenceBits) {
  uint32_t seed = 100;
  for (GgmlType type : kIntForms) {
    const FormatRow& f = *ggml_form(type);
    for (const Shape& s : shapes(type)) {
      const auto rows = stored_rows(type, s.n, s.k, seed++);
      const Packed p = pack(type, rows, s.n, s.k);
      const GgmlMatrix stored{type, rows, s.n, s.k};
      for (std::size_t tokens : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 16u, 64u}) {
        if (tokens > 7 && s.k > 768) continue;
        const Tokens x(s.k, tokens, seed++);
        const std::size_t ldo = s.n + 3;
        std::vector<float> want(tokens * ldo, -9.0f);
        for (std::size_t t = 0; t < tokens; ++t) ref_of(type)(stored, x.token(t), want.data() + t * ldo);
        const TileRange ranges[] = {p.m.all(), {1, p.m.tiles()}, {0, p.m.tiles() - 1}, {p.m.tiles() / 2, p.m.tiles() / 2 + 1}};
        const auto check = [&](const char* how, Isa isa, auto run) {
          for (const TileRange& r : ranges) {
            if (r.first >= r.last) continue;
            std::vector<float> got(tokens * ldo, -1.0f);
            run(r, got.data());
            const std::size_t o0 = r.first * kGgmlTileRows, o1 = std::min(s.n, r.last * kGgmlTileRows);
            for (std::size_t t = 0; t < tokens; ++t)
              for (std::size_t o = o0; o < o1; ++o)
                ASSERT_TRUE(same_bits(got[t * ldo + o - o0], want[t * ldo + o]))
                    << ggml_type_name(type) << " k=" << s.k << " n=" << s.n << " tokens " << tokens << " token " << t
                    << " row " << o << " tiles [" << r.first << ", " << r.last << ") " << how << " " << isa_name(isa)
                    << ": " << got[t * ldo + o - o0] << " vs " << want[t * ldo + o];
          }
        };
        for (Isa isa : table_levels()) {
          const ggml_tiles::TilesFn fn = body(*ggml_tiles::kernels().row(isa), type);
          check("row", isa, [&](TileRange r, float* out) { fn(p.m, x.act(), r, out, ldo); });
          set_isa_cap(isa);
          if (tokens == 1)
            check("matvec", isa, [&](TileRange r, float* out) { f.matvec(p.m, x.act(), r, out); });
          check("matmul", isa, [&](TileRange r, float* out) { f.matmul(p.m, x.act(), r, out, ldo); });
          clear_isa_cap();
        }
      }
    }
  }
}

// The f32 values of the stored blocks and of the activation, multiplied in
// f64: the integer products hold it to within the f32 steps' rounding.
TEST(GgmlTiles, ProductsAgreeWithTheDecodedBlocks) {
  for (GgmlType type : kIntForms) {
    const std::size_t k = 1024, n = 32;
    const auto rows = stored_rows(type, n, k, 77);
    const Packed p = pack(type, rows, n, k);
    const Tokens x(k, 1, 78);
    std::vector<float> wf(n * k);
    decode_blocks(type, rows.data(), n * k / ggml_block_elems(type), wf.data());
    std::vector<float> got(n);
    ggml_form(type)->matvec(p.m, x.act(), p.m.all(), got.data());
    for (std::size_t r = 0; r < n; ++r) {
      double exact = 0.0, mag = 0.0;
      for (std::size_t i = 0; i < k; ++i) {
        const double xi = static_cast<double>(x.q[i]) * static_cast<double>(x.s[i / 32]);
        exact += static_cast<double>(wf[r * k + i]) * xi;
        mag += std::fabs(static_cast<double>(wf[r * k + i]) * xi);
      }
      EXPECT_NEAR(got[r], exact, 2e-6 * mag + 1e-30) << ggml_type_name(type) << " row " << r;
    }
  }
}

TEST(GgmlTiles, FewerValuesThanABlockGiveZeros) {
  for (GgmlType type : kIntForms) {
    const std::size_t k = ggml_block_elems(type) / 2, n = 20;
    const Packed p = pack(type, {}, n, k);
    const Tokens x(k, 2, 5);
    for (Isa isa : table_levels()) {
      set_isa_cap(isa);
      std::vector<float> got(2 * n, -1.0f);
      ggml_form(type)->matmul(p.m, x.act(), p.m.all(), got.data(), n);
      for (float v : got) EXPECT_EQ(v, 0.0f) << ggml_type_name(type) << " " << isa_name(isa);
    }
    clear_isa_cap();
  }
}

TEST(GgmlTiles, WrongActivationsAreInternalErrors) {
  const std::size_t k = 256, n = 16;
  const auto rows = stored_rows(GgmlType::Q4_K, n, k, 9);
  const Packed p = pack(GgmlType::Q4_K, rows, n, k);
  const Tokens x(k, 2, 10);
  std::vector<float> out(2 * n);
  QAct short_values = x.act();
  short_values.values = short_values.values.first(k);
  EXPECT_NE(test::internal_error_of([&] { ggml_form(GgmlType::Q4_K)->matmul(p.m, short_values, p.m.all(), out.data(), n); }),
            "");
  EXPECT_NE(test::internal_error_of([&] { ggml_form(GgmlType::Q4_K)->matmul(p.m, x.act(), {0, 2}, out.data(), n); }),
            "");
}
