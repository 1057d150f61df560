#include "kernels/matmul_batched.hpp"

#include <algorithm>

#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/pool.hpp"
#include "kernels/matmul.hpp"
#include "kernels/matmul_common.hpp"
#include "kernels/thread_buffer.hpp"

namespace talvek {

namespace ref {

void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t*) {
  const std::size_t k = w.k, groups = w.groups();
  for (std::size_t t = 0; t < in.n_tok; ++t)
    ref::matmul_columns(w, {{in.a + t * k, k}, {in.sa + t * groups, groups}}, cols, out + t * ldo);
}

}  // namespace ref

namespace {

bool amx_takes(const QMatrix& w) { return w.group_size % 64 == 0 && w.group_size <= 256 && w.n % 32 == 0; }

// Thresholds, from `bench_batch --crossover` (every expert's w13 of 2048 x
// 1536, group 128, streamed, 2 threads, Intel Xeon family 6 model 207; us
// per matrix, one-token kernel per token / sweep / panels):
// - AVX-512 VNNI: the sweep from 2 tokens (INT4 2: 109 / 84, INT8 2: 242 /
//   230); panels from INT4 16 (599 / 563; 12: 472 / 511) and INT8 10 (559 /
//   507; 8: 473 / 487).
// - AVX-512: the sweep from 2 (INT4 138 / 95, INT8 259 / 259); panels from
//   INT4 16 (592 / 591; 24: 931 / 875) and INT8 10 (640 / 618).
// - AVX2 + VNNI (whose sweep is AVX2's): the one-token kernels up to INT4 4
//   tokens (230 / 254 / 269) and INT8 2 (343 / 430 / 479), then panels for
//   INT4 (5: 303 / 360 / 310, 6: 378 / 489 / 362) and INT8 from 4 (682 /
//   528 / 486).
// - AVX2: the one-token kernels up to INT4 5 tokens (379 / 469 / 412, 6: 487
//   / 516 / 454) and INT8 2 (314 / 393 / 501), the sweep for INT8 3-4 (4:
//   611 / 522 / 549), panels from INT4 6 and INT8 5 (798 / 774 / 646).
// The AMX tiles pay from (one expert's w13 hot, one core, AVX-512 VNNI /
// tiles): INT4 2 tokens 87 / 82 us, 3: 104 / 89, 4: 124 / 93, 32: 880 / 372;
// INT8, whose tiles need a byte transpose, 8: 300 / 335, 12: 450 / 365, 32:
// 1210 / 552.
const KernelTable<BatchedKernels> kBatched(
    "matmul_batched",
    {
        {Isa::Avx2, {&avx2::matmul_batched_columns, &batched_prepare, &batched_prep_words, 6, 3, nullptr,
                     &avx2::matmul_batched_panels, 6, 5}},
        {Isa::Avx2Vnni, {&avx2::matmul_batched_columns, &batched_prepare, &batched_prep_words, 5, 3, nullptr,
                         &avx2vnni::matmul_batched_panels, 5, 4}},
        {Isa::Avx512, {&avx512::matmul_batched_columns, &batched_prepare, &batched_prep_words, 2, 2, nullptr,
                       &avx512::matmul_batched_panels, 16, 10}},
        {Isa::Avx512Vnni, {&avx512vnni::matmul_batched_columns, &batched_prepare, &batched_prep_words, 2, 2,
                           nullptr, &avx512vnni::matmul_batched_panels, 16, 10}},
        {Isa::Amx,
         {&amx::matmul_batched_columns, &amx::matmul_batched_prepare, &amx::matmul_batched_prep_words, 2, 12,
          &amx_takes, nullptr, 0, 0}},
    });

// Prep data of the call, and each task's sums buffer.
using PrepBuffer = ThreadBuffer<1>;
using BatchBuffer = ThreadBuffer<2>;
using PanelBuffer = ThreadBuffer<5>;

void check(const QMatrix& w, QBatch x, std::span<float> out) {
  const std::size_t k = w.k, n = w.n, gs = w.group_size, n_tok = x.tokens;
  TALVEK_CHECK_NONZERO(gs);
  const auto a_len = checked_product({n_tok, k}), sa_len = checked_product({n_tok, k / gs});
  const auto out_len = checked_product({n_tok, n});
  TALVEK_CHECK(a_len && sa_len && out_len, "batched matmul sizes overflow: {} tokens", n_tok);
  TALVEK_CHECK_EQ(x.values.size(), *a_len);
  TALVEK_CHECK_EQ(x.scales.size(), *sa_len);
  TALVEK_CHECK_EQ(out.size(), *out_len);
  check_matrix(w, "assertion failed: group_size % 2 == 0");
}

// Columns per task of the parallel forms: whole units of 64, enough ranges to
// keep every thread busy without making the ranges short.
std::size_t range_columns(std::size_t n) {
  const std::size_t ranges = std::max<std::size_t>(1, 2 * pool::num_threads());
  return std::max<std::size_t>(64, (n + ranges - 1) / ranges + 63) / 64 * 64;
}

void run(const QMatrix& w, QBatch x, std::span<float> out, bool parallel) {
  check(w, x, out);
  const std::size_t n_tok = x.tokens, n = w.n, k = w.k, groups = w.groups();
  if (n_tok == 0 || n == 0) return;
  const auto choice = kBatched.find([&](const BatchedKernels& b) {
    return n_tok >= (w.int4() ? b.min_tokens_int4 : b.min_tokens_int8) && (b.takes == nullptr || b.takes(w));
  });
  if (!choice) {
    for (std::size_t t = 0; t < n_tok; ++t) {
      const QVector xt{x.values.subspan(t * k, k), x.scales.subspan(t * groups, groups)};
      (parallel ? matmul_parallel : matmul)(w, xt, out.subspan(t * n, n));
    }
    return;
  }
  PrepBuffer prep(choice->prep_words(w, n_tok));
  choice->prepare(w, x.values.data(), n_tok, prep.data());
  const BatchedInput in{x.values.data(), x.scales.data(), prep.data(), n_tok};
  const std::size_t width = parallel ? range_columns(n) : n;
  const bool use_panels =
      choice->panels != nullptr && n_tok >= (w.int4() ? choice->panel_min_tokens_int4 : choice->panel_min_tokens_int8);
  const auto range = [&](std::size_t i) {
    const std::size_t cs = i * width, cn = std::min(width, n - cs);
    const std::size_t pn = use_panels ? cn / 64 * 64 : 0;
    if (pn > 0) {
      PanelBuffer panel(panel_words(w));
      choice->panels(w, in, {cs, pn}, out.data() + cs, n, panel.data());
    }
    if (pn < cn) {
      BatchBuffer buf(batched_buffer_words(n_tok));
      choice->columns(w, in, {cs + pn, cn - pn}, out.data() + cs + pn, n, buf.data());
    }
  };
  const std::size_t ranges = (n + width - 1) / width;
  if (ranges <= 1)
    range(0);
  else
    pool::parallel_for(0, ranges, range);
}

}  // namespace

const KernelTable<BatchedKernels>& batched_kernels() { return kBatched; }

std::size_t batched_chunk_columns(std::size_t n_tok) { return mm::batched_chunk(n_tok); }
std::size_t batched_buffer_words(std::size_t n_tok) { return n_tok * mm::batched_chunk(n_tok); }
std::size_t panel_words(const QMatrix& w) { return w.group_size / 2 * 64; }

std::size_t batched_prep_words(const QMatrix& w, std::size_t n_tok) {
  return w.int4() ? n_tok * ((w.k / 8) * 4 + w.groups()) : 0;
}

void batched_prepare(const QMatrix& w, const int16_t* a, std::size_t n_tok, int32_t* prep) {
  if (!w.int4()) return;
  const std::size_t k = w.k, runs = k / 8, groups = w.groups();
  auto* sums = reinterpret_cast<uint32_t*>(prep + n_tok * runs * 4);
  for (std::size_t t = 0; t < n_tok; ++t) {
    for (std::size_t r = 0; r < runs; ++r) mm::int4_pairs(a + t * k + 8 * r, prep + (t * runs + r) * 4);
    mm::group_activation_sums(a + t * k, groups, w.group_size, sums + t * groups);
  }
}

void matmul_batched(const QMatrix& w, QBatch x, std::span<float> out) { run(w, x, out, false); }
void matmul_batched_parallel(const QMatrix& w, QBatch x, std::span<float> out) { run(w, x, out, true); }

}  // namespace talvek
