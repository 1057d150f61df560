#include "kernels/batched_tiles.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/pool.hpp"
#include "kernels/cpu_tiles.hpp"
#include "kernels/matmul_common.hpp"
#include "kernels/matvec_tiles.hpp"
#include "kernels/thread_buffer.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek {

namespace {

bool is_int4(const PackedMatrix& w) { return w.form == cpu_form(4); }

bool amx_takes(const PackedMatrix& w) { return w.group_size % 64 == 0 && w.group_size <= 256 && w.n % 32 == 0; }

// Thresholds, those of the stored layout's batched kernels (matmul_batched),
// read off `bench_batch --crossover` on them (every expert's w13 of 2048 x
// 1536, group 128, streamed, 2 threads, Intel Xeon family 6 model 207; us per
// matrix, one-token kernel per token / sweep / panels):
// - AVX-512 VNNI: the sweep from 2 tokens (INT4 2: 109 / 84, INT8 2: 242 /
//   230); panels from INT4 16 (599 / 563; 12: 472 / 511) and INT8 10 (559 /
//   507; 8: 473 / 487).
// - AVX-512: the sweep from 2 (INT4 138 / 95, INT8 259 / 259); panels from
//   INT4 16 (592 / 591; 24: 931 / 875) and INT8 10 (640 / 618).
// - AVX2 + VNNI: the one-token kernels up to INT4 4 tokens (230 / 254 /
//   269) and INT8 2 (343 / 430 / 479), then panels for INT4 (5: 303 / 360 /
//   310, 6: 378 / 489 / 362) and INT8 from 4 (682 / 528 / 486).
// - AVX2: the one-token kernels up to INT4 5 tokens (379 / 469 / 412, 6: 487
//   / 516 / 454) and INT8 2 (314 / 393 / 501), the sweep for INT8 3-4 (4:
//   611 / 522 / 549), panels from INT4 6 and INT8 5 (798 / 774 / 646).
// The AMX tiles pay from (one expert's w13 hot, one core, AVX-512 VNNI /
// tiles): INT4 2 tokens 87 / 82 us, 3: 104 / 89, 4: 124 / 93, 32: 880 / 372;
// INT8, whose tiles needed a byte transpose, 8: 300 / 335, 12: 450 / 365, 32:
// 1210 / 552.
// The tile bodies hand over elsewhere on an AMD EPYC family 25 model 17 (2
// vCPUs; `bench_batch --crossover`, 9 pairs): the sweep beats the one-token
// product on each token from 2 tokens at every level (AVX2 INT4 2: 97 / 125
// us, 4: 136 / 250; AVX-512 VNNI INT4 2: 77 / 103), and the panels up to 24
// or 32 tokens (AVX-512 VNNI INT4 16: sweep 279 / panels 379 us, 32: 619 /
// 661; INT8 16: 271 / 408; AVX2 INT8 24: 633 / 607).
const KernelTable<CpuMatmulKernels> kCpuMatmul(
    "cpu_matmul",
    {
        {Isa::Avx2,
         {.body = avx2::kTileBodies.sweep,
          .panels = avx2::kTileBodies.panels,
          .prepare = &tile_batch_prepare,
          .prep_words = &tile_batch_prep_words,
          .min_tokens = {.int4 = 6, .int8 = 3},
          .panel_min_tokens = {.int4 = 6, .int8 = 5},
          .takes = nullptr}},
        {Isa::Avx2Vnni,
         {.body = avx2vnni::kTileBodies.sweep,
          .panels = avx2vnni::kTileBodies.panels,
          .prepare = &tile_batch_prepare,
          .prep_words = &tile_batch_prep_words,
          .min_tokens = {.int4 = 5, .int8 = 3},
          .panel_min_tokens = {.int4 = 5, .int8 = 4},
          .takes = nullptr}},
        {Isa::Avx512,
         {.body = avx512::kTileBodies.sweep,
          .panels = avx512::kTileBodies.panels,
          .prepare = &tile_batch_prepare,
          .prep_words = &tile_batch_prep_words,
          .min_tokens = {.int4 = 2, .int8 = 2},
          .panel_min_tokens = {.int4 = 16, .int8 = 10},
          .takes = nullptr}},
        {Isa::Avx512Vnni,
         {.body = avx512vnni::kTileBodies.sweep,
          .panels = avx512vnni::kTileBodies.panels,
          .prepare = &tile_batch_prepare,
          .prep_words = &tile_batch_prep_words,
          .min_tokens = {.int4 = 2, .int8 = 2},
          .panel_min_tokens = {.int4 = 16, .int8 = 10},
          .takes = nullptr}},
        {Isa::Amx,
         {.body = &amx::cpu_matmul_tiles,
          .panels = nullptr,
          .prepare = &amx::cpu_matmul_prepare,
          .prep_words = &amx::cpu_matmul_prep_words,
          .min_tokens = {.int4 = 2, .int8 = 12},
          .panel_min_tokens = {.int4 = 0, .int8 = 0},
          .takes = &amx_takes}},
    });

std::size_t by_width(const PackedMatrix& w, ByWidth v) { return is_int4(w) ? v.int4 : v.int8; }

// Every precondition, before any output is written.
void check(const PackedMatrix& w, const QAct& x, TileRange tiles) {
  cpu_tiles::check_product(w, tiles);
  const std::size_t k = w.k, gs = w.group_size, n_tok = x.tokens;
  const auto a_len = checked_product({n_tok, k}), sa_len = checked_product({n_tok, k / gs});
  TALVEK_CHECK(a_len && sa_len, "batched matmul sizes overflow: {} tokens", n_tok);
  TALVEK_CHECK_EQ(x.values.size(), *a_len);
  TALVEK_CHECK_EQ(x.scales.size(), *sa_len);
}

using PrepBuffer = ThreadBuffer<8>;
using PanelBuffer = ThreadBuffer<9>;

// Tiles per span of the one-token product on each token: a span stays in L2
// while every token passes over it, so the matrix is read from memory once.
constexpr std::size_t kSpanBytes = std::size_t{256} << 10;

// One token's activation.
QAct token(const PackedMatrix& w, const QAct& x, std::size_t t) {
  const std::size_t k = w.k, groups = k / w.group_size;
  QAct one;
  one.values = x.values.subspan(t * k, k);
  one.scales = x.scales.subspan(t * groups, groups);
  return one;
}

}  // namespace

void cpu_matmul_per_token(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  if (x.tokens == 1) return cpu_matvec(w, token(w, x, 0), tiles, out);
  const std::size_t tile_bytes = std::max<std::size_t>(1, kTileColumns * w.output_bytes);
  const std::size_t span = std::max<std::size_t>(1, kSpanBytes / tile_bytes);
  for (std::size_t s = tiles.first; s < tiles.last; s += span) {
    const TileRange part{s, std::min(s + span, tiles.last)};
    float* o = out + (s - tiles.first) * kTileColumns;
    for (std::size_t t = 0; t < x.tokens; ++t) cpu_matvec(w, token(w, x, t), part, o + t * ldo);
  }
}

namespace {

// A call resolved: the row (none: the one-token product on each token), its
// prep data and whether whole tiles go to the panels.
struct Plan {
  KernelTable<CpuMatmulKernels>::Choice row;
  TileBatch in;
  bool use_panels;
};

// Tiles [r.first, r.last) of a resolved call; out at the range's first column.
void run_range(const PackedMatrix& w, const QAct& x, const Plan& plan, TileRange r, float* out, std::size_t ldo) {
  if (!plan.row) return cpu_matmul_per_token(w, x, r, out, ldo);
  // Whole tiles to the panels; a last, narrower tile to the body.
  const std::size_t whole_end = r.last == w.tiles() && w.tile_width(r.last - 1) < kTileColumns ? r.last - 1 : r.last;
  std::size_t first = r.first;
  if (plan.use_panels && whole_end > r.first) {
    PanelBuffer panel(panel_words(w));
    plan.row->panels(w, plan.in, {r.first, whole_end}, out, ldo, panel.data());
    first = whole_end;
  }
  if (first < r.last) plan.row->body(w, plan.in, {first, r.last}, out + (first - r.first) * kTileColumns, ldo);
}

template <class Run>
void resolve(const PackedMatrix& w, const QAct& x, TileRange tiles, Run run) {
  check(w, x, tiles);
  const std::size_t n_tok = x.tokens;
  if (n_tok == 0 || tiles.count() == 0) return;
  Plan plan{kCpuMatmul.find([&](const CpuMatmulKernels& b) {
              return n_tok >= by_width(w, b.min_tokens) && (b.takes == nullptr || b.takes(w));
            }),
            {}, false};
  if (!plan.row) return run(plan);
  PrepBuffer prep(plan.row->prep_words(w, n_tok));
  plan.row->prepare(w, x.values.data(), n_tok, prep.data());
  plan.in = {x.values.data(), x.scales.data(), prep.data(), n_tok};
  plan.use_panels = plan.row->panels != nullptr && n_tok >= by_width(w, plan.row->panel_min_tokens);
  run(plan);
}

}  // namespace

const KernelTable<CpuMatmulKernels>& cpu_matmul_kernels() { return kCpuMatmul; }

std::size_t panel_words(const PackedMatrix& w) { return w.group_size / 2 * kTileColumns; }

std::size_t tile_batch_prep_words(const PackedMatrix& w, std::size_t tokens) {
  return is_int4(w) ? tokens * ((w.k / 8) * 4 + w.k / w.group_size) : 0;
}

void tile_batch_prepare(const PackedMatrix& w, const int16_t* a, std::size_t tokens, int32_t* prep) {
  if (!is_int4(w)) return;
  const std::size_t k = w.k, runs = k / 8, groups = k / w.group_size;
  auto* sums = reinterpret_cast<uint32_t*>(prep + tokens * runs * 4);
  for (std::size_t t = 0; t < tokens; ++t) {
    for (std::size_t r = 0; r < runs; ++r) mm::int4_pairs(a + t * k + 8 * r, prep + (t * runs + r) * 4);
    mm::group_activation_sums(a + t * k, groups, w.group_size, sums + t * groups);
  }
}

void cpu_matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  resolve(w, x, tiles, [&](const Plan& plan) { run_range(w, x, plan, tiles, out, ldo); });
}

void cpu_matmul_parallel(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  resolve(w, x, tiles, [&](const Plan& plan) {
    // Two ranges per thread, so that a thread slowed by others still finds
    // work to take; each range one contiguous run of the matrix.
    const std::size_t ranges = std::max<std::size_t>(1, 2 * pool::num_threads());
    const std::size_t per = (tiles.count() + ranges - 1) / ranges;
    const std::size_t tasks = (tiles.count() + per - 1) / per;
    const auto range = [&](std::size_t i) {
      const TileRange r{tiles.first + i * per, std::min(tiles.first + (i + 1) * per, tiles.last)};
      run_range(w, x, plan, r, out + (r.first - tiles.first) * kTileColumns, ldo);
    };
    if (tasks <= 1)
      range(0);
    else
      pool::parallel_for(0, tasks, range);
  });
}

namespace ref {
void cpu_matmul(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out, std::size_t ldo) {
  check(w, x, tiles);
  for (std::size_t t = 0; t < x.tokens; ++t) ref::cpu_matvec(w, token(w, x, t), tiles, out + t * ldo);
}
}  // namespace ref

}  // namespace talvek
