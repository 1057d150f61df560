#include "kernels/matmul.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/aligned_vec.hpp"
#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/pool.hpp"
#include "kernels/matmul_common.hpp"
#include "kernels/thread_buffer.hpp"

namespace talvek {

namespace ref {

TALVEK_INNER_KERNEL_DECL(int4_transposed) {
  if (k < gs) {
    std::fill(out, out + n_count, 0.0f);
    return;
  }
  const std::size_t groups = k / gs;
  const std::size_t fused_end = n_count / 8 * 8;
  for (std::size_t c = 0; c < fused_end; ++c) {
    const std::size_t col = n_start + c;
    out[c] = mm::column_fused(scales, sa, n_total, col, groups, [&](std::size_t g) {
      return mm::int4_group_isum(packed, a, n_total, col, g * gs, gs);
    });
  }
  mm::int4_tail(packed, scales, a, sa, out, k, n_total, n_start, fused_end, n_count, gs);
}

TALVEK_INNER_KERNEL_DECL(int8_transposed) {
  if (k < gs) {
    std::fill(out, out + n_count, 0.0f);
    return;
  }
  const auto* bytes = reinterpret_cast<const int8_t*>(packed);
  const std::size_t groups = k / gs;
  const std::size_t fused_end = n_count / 8 * 8;
  for (std::size_t c = 0; c < fused_end; ++c) {
    const std::size_t col = n_start + c;
    out[c] = mm::column_fused(scales, sa, n_total, col, groups, [&](std::size_t g) {
      return mm::int8_group_isum(bytes, a, n_total, col, g * gs, gs);
    });
  }
  mm::int8_tail(bytes, scales, a, sa, out, k, n_total, n_start, fused_end, n_count, gs);
}

TALVEK_SUMS_KERNEL_DECL(int4_group_sums) {
  mm::int4_tail_sums(packed, a, isum, ld, g0, g1, n_total, n_start, 0, n_count, gs);
}

TALVEK_SUMS_KERNEL_DECL(int8_group_sums) {
  mm::int8_tail_sums(reinterpret_cast<const int8_t*>(packed), a, isum, ld, g0, g1, n_total, n_start, 0, n_count, gs);
}

TALVEK_FOLD_DECL(fold_group_sums) {
  const std::size_t fused_end = n_count / 8 * 8;
  for (std::size_t c = 0; c < n_count; ++c)
    out[c] = mm::fold_column(isum, ld, scales, sa, out[c], g0, g1, n_total, n_start + c, c, c < fused_end);
}

}  // namespace ref

namespace {

using InnerFn = void (*)(const uint32_t*, const uint16_t*, const int16_t*, const float*, float*, std::size_t,
                         std::size_t, std::size_t, std::size_t, std::size_t);
using ClaimFn = std::size_t (*)(const uint32_t*, const uint16_t*, const int16_t*, const float*, float*, int32_t*,
                                int32_t*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t,
                                std::atomic<std::size_t>*, bool);

// The kernels of one SIMD level.
struct KernelSet {
  InnerFn int4, int8;
  ClaimFn claim4, claim8;
  std::size_t int4_rows_per_pass;
};

const KernelSet& active_kernels() {
  static constexpr KernelSet kAvx512Vnni{&avx512::int4_transposed, &avx512::int8_transposed,
                                         &avx512::int4_claimed, &avx512::int8_claimed, mm::kInt4RowsPerPass};
  static constexpr KernelSet kAvx512{&avx512::int4_transposed_novnni, &avx512::int8_transposed_novnni,
                                     &avx512::int4_claimed_novnni, &avx512::int8_claimed_novnni,
                                     mm::kInt4RowsPerPass};
  static constexpr KernelSet kAvx2{&avx2::int4_transposed, &avx2::int8_transposed, &avx2::int4_claimed,
                                   &avx2::int8_claimed, mm::kInt4RowsPerPassAvx2};
  return for_active_level(kAvx512Vnni, kAvx512, kAvx2);
}

}  // namespace

void expert_matmul_int4_transposed_integer(const uint32_t* packed, const uint16_t* scales, const int16_t* a,
                                           const float* sa, float* out, std::size_t k, std::size_t n_total,
                                           std::size_t n_start, std::size_t n_count, std::size_t gs) {
  active_kernels().int4(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
}

void expert_matmul_int8_transposed_integer(const uint32_t* packed, const uint16_t* scales, const int16_t* a,
                                           const float* sa, float* out, std::size_t k, std::size_t n_total,
                                           std::size_t n_start, std::size_t n_count, std::size_t gs) {
  active_kernels().int8(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
}

std::size_t expert_region_task(bool int4, const uint32_t* packed, const uint16_t* scales, const int16_t* a,
                               const float* sa, float* out, int32_t* isum, int32_t* partial, std::size_t g0,
                               std::size_t g1, std::size_t n_total, std::size_t n_start, std::size_t n_count,
                               std::size_t gs, std::atomic<std::size_t>* taken, bool back) {
  const KernelSet& set = active_kernels();
  return (int4 ? set.claim4 : set.claim8)(packed, scales, a, sa, out, isum, partial, g0, g1, n_total, n_start,
                                          n_count, gs, taken, back);
}

void fold_group_sums(const int32_t* isum, std::size_t ld, const uint16_t* scales, const float* sa, float* out,
                     std::size_t g0, std::size_t g1, std::size_t n_total, std::size_t n_start, std::size_t n_count) {
  TALVEK_CHECK(active_simd_level() != SimdLevel::Scalar, "AVX2 + FMA required");
  avx2::fold_group_sums(isum, ld, scales, sa, out, g0, g1, n_total, n_start, n_count);
}

namespace {

// Group-sum buffers of the split.
using SumsBuffer = ThreadBuffer<0>;

// The two tasks of a region share the counter of passes taken; the front
// reports how many it did.
struct RegionState {
  std::atomic<std::size_t> taken{0};
  std::size_t front_done = 0;
};

}  // namespace

void matmul_split(bool int4, const uint32_t* packed, const uint16_t* scales, const int16_t* a, const float* sa,
                  float* out, std::size_t k, std::size_t n, std::size_t gs, std::size_t k_parts,
                  std::size_t col_width) {
  static_assert(kClaimMaxColumns == mm::kColChunk);
  const KernelSet& set = active_kernels();
  const InnerFn inner = int4 ? set.int4 : set.int8;
  const std::size_t groups = k / gs;
  k_parts = std::clamp<std::size_t>(k_parts, 1, std::max<std::size_t>(groups, 1));
  col_width = (std::max<std::size_t>(col_width, 1) + 7) / 8 * 8;
  if (k_parts > 1) col_width = std::min(col_width, kClaimMaxColumns);
  const std::size_t c_parts = (n + col_width - 1) / col_width;
  const std::size_t regions = (k_parts + 1) / 2, ppg = mm::passes_per_group(int4, gs, set.int4_rows_per_pass);
  // First group of region r.
  const auto region = [&](std::size_t r) { return groups * r / regions; };
  const auto column_range = [&](std::size_t cp) {
    const std::size_t cs = cp * col_width, cn = std::min(col_width, n - cs);
    if (k_parts == 1) {
      inner(packed, scales, a, sa, out + cs, k, n, cs, cn, gs);
      return;
    }
    const std::size_t blocks = cn / 8 * 8;  // a remainder only in the last range
    if (blocks > 0) {
      // Rows of group sums by group, then one row of partial sums per region.
      SumsBuffer buf((groups + regions) * blocks);
      int32_t* isum = buf.data();
      std::unique_ptr<RegionState[]> state(new RegionState[regions]);
      // The fold below reads the scales of the groups past the first
      // region's middle (where its two tasks usually meet); request them now
      // so they arrive while the tasks run.
      for (std::size_t g = region(1) / 2; g < groups; ++g) {
        const char* row = reinterpret_cast<const char*>(scales + g * n + cs);
        for (std::size_t off = 0; off < blocks * sizeof(uint16_t); off += 64) __builtin_prefetch(row + off, 0, 2);
      }
      // Task order: the calling thread usually runs the first index, so it
      // takes the back of the last region and folds from its own cache.
      pool::parallel_for(0, 2 * regions, [&](std::size_t i) {
        const std::size_t r = regions - 1 - i / 2;
        const bool back = i % 2 == 0;
        const std::size_t done =
            expert_region_task(int4, packed, scales, a, sa, r == 0 ? out + cs : nullptr, isum + region(r) * blocks,
                               isum + (groups + r) * blocks, region(r), region(r + 1), n, cs, blocks, gs,
                               &state[r].taken, back);
        if (!back) state[r].front_done = done;
      });
      // Where a region's two tasks met inside a group, the front's raw
      // partial sums complete the back's (integer sums: any order is exact).
      std::size_t fold_from = 0;
      for (std::size_t r = 0; r < regions; ++r) {
        const std::size_t g_stop = region(r) + state[r].front_done / ppg;
        if (r == 0) fold_from = g_stop;
        if (state[r].front_done % ppg == 0) continue;
        int32_t* row = isum + g_stop * blocks;
        const int32_t* part = isum + (groups + r) * blocks;
        for (std::size_t c = 0; c < blocks; ++c)
          row[c] = static_cast<int32_t>(static_cast<uint32_t>(row[c]) + static_cast<uint32_t>(part[c]));
      }
      fold_group_sums(isum + fold_from * blocks, blocks, scales, sa, out + cs, fold_from, groups, n, cs, blocks);
    }
    if (blocks < cn) inner(packed, scales, a, sa, out + cs + blocks, k, n, cs + blocks, cn - blocks, gs);
  };
  if (c_parts == 1)
    column_range(0);
  else
    pool::parallel_for(0, c_parts, column_range);
}

namespace {

enum class Width { Int4, Int8 };

void check_common(std::span<const int16_t> a, std::span<const float> sa, std::span<float> out, std::size_t k,
                  std::size_t n, std::size_t gs) {
  TALVEK_CHECK_EQ(a.size(), k);
  TALVEK_CHECK_NONZERO(gs);
  TALVEK_CHECK_EQ(sa.size(), k / gs);
  TALVEK_CHECK_EQ(out.size(), n);
}

void check_weights(Width w, std::span<const uint32_t> packed, std::span<const uint16_t> scales, std::size_t k,
                   std::size_t n, std::size_t gs) {
  if (w == Width::Int4) {
    TALVEK_CHECK_EQ(packed.size(), (k / 8) * n);
  } else {
    const std::size_t expected = (n * k + 3) / 4;
    TALVEK_CHECK_EQ_MSG(packed.size(), expected, "data_u32 len mismatch: expected {}, got {}", expected,
                        packed.size());
  }
  TALVEK_CHECK_EQ(scales.size(), (k / gs) * n);
}

// Regions of groups when there are several groups and threads: each thread
// then reads whole rows, one contiguous stretch per task, which streams from
// memory far better than every thread reading short pieces of all rows. With
// more threads than groups, the columns are cut into as many ranges as
// needed to give every thread a task.
void run_parallel(bool int4, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                  std::span<const int16_t> a, std::span<const float> sa, std::span<float> out, std::size_t k,
                  std::size_t n, std::size_t gs) {
  if (n < kParallelMinColumns) {
    (int4 ? &expert_matmul_int4_transposed_integer : &expert_matmul_int8_transposed_integer)(
        packed.data(), scales.data(), a.data(), sa.data(), out.data(), k, n, 0, n, gs);
    return;
  }
  const std::size_t threads = pool::num_threads(), k_parts = std::min(threads, k / gs);
  std::size_t col_width = kParallelChunk;
  if (k_parts > 1) {
    const std::size_t c_parts = (threads + k_parts - 1) / k_parts;
    col_width = (n + c_parts - 1) / c_parts;
  }
  matmul_split(int4, packed.data(), scales.data(), a.data(), sa.data(), out.data(), k, n, gs, k_parts, col_width);
}

}  // namespace

void matmul_int4_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> a, std::span<const float> sa, std::span<float> out,
                                    std::size_t k, std::size_t n, std::size_t gs) {
  check_common(a, sa, out, k, n, gs);
  check_weights(Width::Int4, packed, scales, k, n, gs);
  TALVEK_CHECK(k % gs == 0, "assertion failed: k % group_size == 0");
  TALVEK_CHECK(gs % 8 == 0, "assertion failed: group_size % 8 == 0");
  TALVEK_CHECK(has_avx2_fma(), "AVX2 + FMA required");
  expert_matmul_int4_transposed_integer(packed.data(), scales.data(), a.data(), sa.data(), out.data(), k, n, 0, n,
                                        gs);
}

void matmul_int8_transposed_integer(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                    std::span<const int16_t> a, std::span<const float> sa, std::span<float> out,
                                    std::size_t k, std::size_t n, std::size_t gs) {
  check_common(a, sa, out, k, n, gs);
  check_weights(Width::Int8, packed, scales, k, n, gs);
  TALVEK_CHECK(k % gs == 0, "assertion failed: k % group_size == 0");
  TALVEK_CHECK(gs % 2 == 0, "Transposed INT8 kernel requires even group_size");
  TALVEK_CHECK(has_avx2_fma(), "AVX2 + FMA required");
  expert_matmul_int8_transposed_integer(packed.data(), scales.data(), a.data(), sa.data(), out.data(), k, n, 0, n,
                                        gs);
}

// The parallel forms check the weight lengths too: a short array would
// otherwise be read past its end by the chunks.
void matmul_int4_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> a, std::span<const float> sa,
                                             std::span<float> out, std::size_t k, std::size_t n, std::size_t gs) {
  check_common(a, sa, out, k, n, gs);
  check_weights(Width::Int4, packed, scales, k, n, gs);
  TALVEK_CHECK(k % gs == 0, "assertion failed: k % group_size == 0");
  TALVEK_CHECK(gs % 8 == 0, "assertion failed: group_size % 8 == 0");
  TALVEK_CHECK(has_avx2_fma(), "AVX2 + FMA required");
  run_parallel(true, packed, scales, a, sa, out, k, n, gs);
}

void matmul_int8_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> a, std::span<const float> sa,
                                             std::span<float> out, std::size_t k, std::size_t n, std::size_t gs) {
  check_common(a, sa, out, k, n, gs);
  check_weights(Width::Int8, packed, scales, k, n, gs);
  TALVEK_CHECK(k % gs == 0, "assertion failed: k % group_size == 0");
  TALVEK_CHECK(gs % 2 == 0, "assertion failed: group_size % 2 == 0");
  TALVEK_CHECK(has_avx2_fma(), "AVX2 + FMA required");
  run_parallel(false, packed, scales, a, sa, out, k, n, gs);
}

}  // namespace talvek
