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

TALVEK_BATCHED_KERNEL_DECL(int4_batched) {
  (void)buf;
  for (std::size_t t = 0; t < in.n_tok; ++t)
    int4_transposed(packed, scales, in.a + t * k, in.sa + t * (k / gs), out + t * ldo, k, n_total, n_start, n_count,
                    gs);
}

TALVEK_BATCHED_KERNEL_DECL(int8_batched) {
  (void)buf;
  for (std::size_t t = 0; t < in.n_tok; ++t)
    int8_transposed(packed, scales, in.a + t * k, in.sa + t * (k / gs), out + t * ldo, k, n_total, n_start, n_count,
                    gs);
}

}  // namespace ref

namespace {

using BatchedFn = void (*)(const uint32_t*, const uint16_t*, const BatchedInput&, float*, std::size_t, std::size_t,
                           std::size_t, std::size_t, std::size_t, std::size_t, int32_t*);

struct BatchedSet {
  BatchedFn int4, int8;
};

const BatchedSet& active_batched() {
  static constexpr BatchedSet kAvx512Vnni{&avx512::int4_batched, &avx512::int8_batched};
  static constexpr BatchedSet kAvx512{&avx512::int4_batched_novnni, &avx512::int8_batched_novnni};
  static constexpr BatchedSet kAvx2{&avx2::int4_batched, &avx2::int8_batched};
  return for_active_level(kAvx512Vnni, kAvx512, kAvx2);
}

// Prep data of the call, and each task's sums buffer.
using PrepBuffer = ThreadBuffer<1>;
using BatchBuffer = ThreadBuffer<2>;

void check(bool int4, std::span<const uint32_t> packed, std::span<const uint16_t> scales, std::span<const int16_t> a,
           std::span<const float> sa, std::span<float> out, std::size_t k, std::size_t n, std::size_t gs,
           std::size_t n_tok) {
  TALVEK_CHECK_NONZERO(gs);
  const auto a_len = checked_product({n_tok, k}), sa_len = checked_product({n_tok, k / gs});
  const auto out_len = checked_product({n_tok, n});
  TALVEK_CHECK(a_len && sa_len && out_len, "batched matmul sizes overflow: {} tokens", n_tok);
  TALVEK_CHECK_EQ(a.size(), *a_len);
  TALVEK_CHECK_EQ(sa.size(), *sa_len);
  TALVEK_CHECK_EQ(out.size(), *out_len);
  if (int4) {
    TALVEK_CHECK_EQ(packed.size(), (k / 8) * n);
  } else {
    const std::size_t expected = (n * k + 3) / 4;
    TALVEK_CHECK_EQ_MSG(packed.size(), expected, "data_u32 len mismatch: expected {}, got {}", expected,
                        packed.size());
  }
  TALVEK_CHECK_EQ(scales.size(), (k / gs) * n);
  TALVEK_CHECK(k % gs == 0, "assertion failed: k % group_size == 0");
  if (int4)
    TALVEK_CHECK(gs % 8 == 0, "assertion failed: group_size % 8 == 0");
  else
    TALVEK_CHECK(gs % 2 == 0, "assertion failed: group_size % 2 == 0");
  TALVEK_CHECK(has_avx2_fma(), "AVX2 + FMA required");
}

// Tokens from which the kernels run on AMX tiles where they can (one
// expert's w13 hot, one core, AVX-512 VNNI / tiles: INT4 2 tokens 87 / 82 us,
// 3: 104 / 89, 4: 124 / 93, 32: 880 / 372; INT8, whose tiles need a byte
// transpose, 8: 300 / 335, 12: 450 / 365, 32: 1210 / 552).
constexpr std::size_t kAmxMinTokens = 2;
constexpr std::size_t kAmxMinTokensInt8 = 12;

bool use_amx(bool int4, std::size_t n_tok, std::size_t n, std::size_t gs) {
  return n_tok >= (int4 ? kAmxMinTokens : kAmxMinTokensInt8) && gs % 64 == 0 && gs <= 256 && n % 32 == 0 &&
         amx_active();
}

// Columns per task of the parallel forms: whole units of 64, enough ranges to
// keep every thread busy without making the ranges short.
std::size_t range_columns(std::size_t n) {
  const std::size_t ranges = std::max<std::size_t>(1, 2 * pool::num_threads());
  return std::max<std::size_t>(64, (n + ranges - 1) / ranges + 63) / 64 * 64;
}

void run(bool int4, bool parallel, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
         std::span<const int16_t> a, std::span<const float> sa, std::span<float> out, std::size_t k, std::size_t n,
         std::size_t gs, std::size_t n_tok) {
  check(int4, packed, scales, a, sa, out, k, n, gs, n_tok);
  if (n_tok == 0) return;
  if (n_tok == 1) {
    // The one-token kernels, same bits, stream a little faster (one expert
    // per task, INT4: ~2 % per call of a layer at 4 tokens).
    if (int4)
      (parallel ? matmul_int4_transposed_integer_parallel : matmul_int4_transposed_integer)(packed, scales, a, sa, out,
                                                                                           k, n, gs);
    else
      (parallel ? matmul_int8_transposed_integer_parallel : matmul_int8_transposed_integer)(packed, scales, a, sa, out,
                                                                                           k, n, gs);
    return;
  }
  const BatchedSet& set = active_batched();
  const bool tiles = use_amx(int4, n_tok, n, gs);
  PrepBuffer prep(tiles ? batched_amx_prep_words(n_tok, k, gs) : int4 ? batched_prep_words(n_tok, k, gs) : 0);
  if (tiles)
    (int4 ? amx::prepare_int4 : amx::prepare_int8)(a.data(), n_tok, k, gs, prep.data());
  else if (int4)
    batched_prepare_int4(a.data(), n_tok, k, gs, prep.data());
  const BatchedInput in{a.data(), sa.data(), prep.data(), n_tok};
  const BatchedFn fn = tiles ? (int4 ? &amx::int4_batched : &amx::int8_batched) : int4 ? set.int4 : set.int8;
  const std::size_t width = parallel ? range_columns(n) : n;
  const auto range = [&](std::size_t i) {
    const std::size_t cs = i * width, cn = std::min(width, n - cs);
    BatchBuffer buf(batched_buffer_words(n_tok));
    fn(packed.data(), scales.data(), in, out.data() + cs, n, k, n, cs, cn, gs, buf.data());
  };
  const std::size_t ranges = (n + width - 1) / width;
  if (ranges <= 1)
    range(0);
  else
    pool::parallel_for(0, ranges, range);
}

}  // namespace

std::size_t batched_chunk_columns(std::size_t n_tok) { return mm::batched_chunk(n_tok); }
std::size_t batched_prep_words(std::size_t n_tok, std::size_t k, std::size_t gs) {
  return n_tok * ((k / 8) * 4 + (gs == 0 ? 0 : k / gs));
}
std::size_t batched_amx_prep_words(std::size_t n_tok, std::size_t k, std::size_t gs) {
  return amx::padded_tokens(n_tok) * k / 2 + n_tok * (gs == 0 ? 0 : k / gs);
}
std::size_t batched_buffer_words(std::size_t n_tok) { return n_tok * mm::batched_chunk(n_tok); }

void batched_prepare_int4(const int16_t* a, std::size_t n_tok, std::size_t k, std::size_t gs, int32_t* prep) {
  const std::size_t runs = k / 8, groups = k / gs;
  auto* sums = reinterpret_cast<uint32_t*>(prep + n_tok * runs * 4);
  for (std::size_t t = 0; t < n_tok; ++t) {
    for (std::size_t r = 0; r < runs; ++r) mm::int4_pairs(a + t * k + 8 * r, prep + (t * runs + r) * 4);
    mm::group_activation_sums(a + t * k, groups, gs, sums + t * groups);
  }
}
void expert_matmul_int4_batched(const uint32_t* packed, const uint16_t* scales, const BatchedInput& in, float* out,
                                std::size_t ldo, std::size_t k, std::size_t n_total, std::size_t n_start,
                                std::size_t n_count, std::size_t gs, int32_t* buf) {
  active_batched().int4(packed, scales, in, out, ldo, k, n_total, n_start, n_count, gs, buf);
}
void expert_matmul_int8_batched(const uint32_t* packed, const uint16_t* scales, const BatchedInput& in, float* out,
                                std::size_t ldo, std::size_t k, std::size_t n_total, std::size_t n_start,
                                std::size_t n_count, std::size_t gs, int32_t* buf) {
  active_batched().int8(packed, scales, in, out, ldo, k, n_total, n_start, n_count, gs, buf);
}

void matmul_int4_batched(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                         std::span<const int16_t> a, std::span<const float> sa, std::span<float> out, std::size_t k,
                         std::size_t n, std::size_t gs, std::size_t n_tok) {
  run(true, false, packed, scales, a, sa, out, k, n, gs, n_tok);
}
void matmul_int8_batched(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                         std::span<const int16_t> a, std::span<const float> sa, std::span<float> out, std::size_t k,
                         std::size_t n, std::size_t gs, std::size_t n_tok) {
  run(false, false, packed, scales, a, sa, out, k, n, gs, n_tok);
}
void matmul_int4_batched_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                  std::span<const int16_t> a, std::span<const float> sa, std::span<float> out,
                                  std::size_t k, std::size_t n, std::size_t gs, std::size_t n_tok) {
  run(true, true, packed, scales, a, sa, out, k, n, gs, n_tok);
}
void matmul_int8_batched_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                  std::span<const int16_t> a, std::span<const float> sa, std::span<float> out,
                                  std::size_t k, std::size_t n, std::size_t gs, std::size_t n_tok) {
  run(false, true, packed, scales, a, sa, out, k, n, gs, n_tok);
}

}  // namespace talvek
