#include "kernels/matmul.hpp"

#include <algorithm>

#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/pool.hpp"
#include "kernels/matmul_common.hpp"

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

}  // namespace ref

void expert_matmul_int4_transposed_integer(const uint32_t* packed, const uint16_t* scales, const int16_t* a,
                                           const float* sa, float* out, std::size_t k, std::size_t n_total,
                                           std::size_t n_start, std::size_t n_count, std::size_t gs) {
  switch (active_simd_level()) {
    case SimdLevel::Avx512Vnni: return avx512::int4_transposed(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
    case SimdLevel::Avx512: return avx512::int4_transposed_novnni(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
    case SimdLevel::Avx2: return avx2::int4_transposed(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
    case SimdLevel::Scalar: break;
  }
  internal_error("AVX2 + FMA required");
}

void expert_matmul_int8_transposed_integer(const uint32_t* packed, const uint16_t* scales, const int16_t* a,
                                           const float* sa, float* out, std::size_t k, std::size_t n_total,
                                           std::size_t n_start, std::size_t n_count, std::size_t gs) {
  switch (active_simd_level()) {
    case SimdLevel::Avx512Vnni: return avx512::int8_transposed(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
    case SimdLevel::Avx512: return avx512::int8_transposed_novnni(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
    case SimdLevel::Avx2: return avx2::int8_transposed(packed, scales, a, sa, out, k, n_total, n_start, n_count, gs);
    case SimdLevel::Scalar: break;
  }
  internal_error("AVX2 + FMA required");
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

using Inner = void (*)(const uint32_t*, const uint16_t*, const int16_t*, const float*, float*, std::size_t,
                       std::size_t, std::size_t, std::size_t, std::size_t);

void run_parallel(Inner inner, std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                  std::span<const int16_t> a, std::span<const float> sa, std::span<float> out, std::size_t k,
                  std::size_t n, std::size_t gs) {
  if (n < kParallelMinColumns) {
    inner(packed.data(), scales.data(), a.data(), sa.data(), out.data(), k, n, 0, n, gs);
    return;
  }
  const std::size_t chunks = (n + kParallelChunk - 1) / kParallelChunk;
  pool::parallel_for(0, chunks, [&](std::size_t i) {
    const std::size_t start = i * kParallelChunk;
    const std::size_t count = std::min(kParallelChunk, n - start);
    inner(packed.data(), scales.data(), a.data(), sa.data(), out.data() + start, k, n, start, count, gs);
  });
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
  run_parallel(&expert_matmul_int4_transposed_integer, packed, scales, a, sa, out, k, n, gs);
}

void matmul_int8_transposed_integer_parallel(std::span<const uint32_t> packed, std::span<const uint16_t> scales,
                                             std::span<const int16_t> a, std::span<const float> sa,
                                             std::span<float> out, std::size_t k, std::size_t n, std::size_t gs) {
  check_common(a, sa, out, k, n, gs);
  check_weights(Width::Int8, packed, scales, k, n, gs);
  TALVEK_CHECK(k % gs == 0, "assertion failed: k % group_size == 0");
  TALVEK_CHECK(gs % 2 == 0, "assertion failed: group_size % 2 == 0");
  TALVEK_CHECK(has_avx2_fma(), "AVX2 + FMA required");
  run_parallel(&expert_matmul_int8_transposed_integer, packed, scales, a, sa, out, k, n, gs);
}

}  // namespace talvek
