// f16 -> f32 with the F16C instruction (the AVX2 level requires F16C; same
// results as the exact software conversion). Built with AVX2/F16C flags.
#include <immintrin.h>

#include "kernels/f16.hpp"

namespace talvek::avx2 {

void f16_to_f32_array(const uint8_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i))));
  for (; i < n; ++i) {
    uint16_t h;
    __builtin_memcpy(&h, src + 2 * i, 2);
    dst[i] = _cvtsh_ss(h);
  }
}

}  // namespace talvek::avx2
