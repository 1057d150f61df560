/*
 * AVX2 body of the BF16 reduction: each block of 8 elements is summed in f32 over the inputs in
 * input order, then rounded to BF16 and stored, following the same steps as the scalar body.
 */
#include <immintrin.h>

#include "kernels/reduce.hpp"

namespace talvek::avx2 {

void sum_bf16_blocks(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t b0,
                     std::size_t b1) {
  const __m256i round = _mm256_set1_epi32(0x7FFF);
  const __m256i one = _mm256_set1_epi32(1);
  for (std::size_t b = b0; b < b1; ++b) {
    __m256 s = _mm256_setzero_ps();
    for (std::size_t k = 0; k < n_inputs; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[k] + 8 * b));
      s = _mm256_add_ps(s, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16)));
    }
    // Round to nearest even on the bit pattern: + 0x7FFF + bit 16, keep the top half.
    const __m256i x = _mm256_castps_si256(s);
    const __m256i r = _mm256_add_epi32(_mm256_add_epi32(x, round), _mm256_and_si256(_mm256_srli_epi32(x, 16), one));
    const __m256i hi = _mm256_srli_epi32(r, 16);
    // After the shift each lane is at most 0xFFFF, so the unsigned saturating pack only narrows,
    // and taking the low half first keeps the elements in order.
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * b), packed);
  }
}

}  // namespace talvek::avx2
