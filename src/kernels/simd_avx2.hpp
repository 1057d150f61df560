// Helpers shared by the files built with AVX2 (and AVX-512) flags. Include only
// from those files.
#pragma once

#include <immintrin.h>

#include "kernels/exp_approx.hpp"

namespace talvek {
namespace {  // internal linkage: included by the AVX2 and the AVX-512 files

// Lane-wise form of expc::exp_approx_scalar.
inline __m256 exp_approx_ps(__m256 x) {
  x = _mm256_min_ps(x, _mm256_set1_ps(20.0f));
  x = _mm256_max_ps(x, _mm256_set1_ps(-20.0f));
  const __m256 t = _mm256_mul_ps(x, _mm256_set1_ps(expc::kLog2e));
  const __m256 m = _mm256_floor_ps(t);
  const __m256 f = _mm256_sub_ps(t, m);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(expc::kC5), f, _mm256_set1_ps(expc::kC4));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(expc::kC3));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(expc::kC2));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(expc::kC1));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i mi = _mm256_cvttps_epi32(m);
  const __m256i bits = _mm256_add_epi32(_mm256_slli_epi32(mi, 23), _mm256_set1_epi32(0x3F800000));
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

inline float hmax_ps(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// Eight BF16 values widened to f32.
inline __m256 load_bf16x8(const uint16_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
}

}  // namespace
}  // namespace talvek
