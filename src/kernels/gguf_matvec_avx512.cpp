// AVX-512 integer kernels over GGML blocks: one 32-value block per 512-bit
// multiply-add, whose 16 pair sums fold into the reference's 8 lanes (lane l
// and lane l + 8 hold values 2l, 2l+1 and 16+2l, 17+2l). Built with AVX-512
// F/BW/VL flags; entered only after the run-time feature check.
#include <immintrin.h>

#include "kernels/gguf_common.hpp"
#include "kernels/gguf_matvec.hpp"

namespace talvek::avx512 {

namespace {

inline float f16(const uint8_t* p) {
  uint16_t h;
  __builtin_memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// 32 int16 weights times the block's 32 activations, folded to 8 lanes.
inline __m256i block_isum(__m512i w, const int16_t* x) {
  const __m512i m = _mm512_madd_epi16(w, _mm512_loadu_si512(x));
  return _mm256_add_epi32(_mm512_castsi512_si256(m), _mm512_extracti64x4_epi64(m, 1));
}

inline float finish(__m256 acc, float corr) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  return gg::lane_sum(l) - corr;
}

}  // namespace

TALVEK_GGUF_KERNEL_DECL(matvec_q8_0) {
  (void)xsum;
  const std::size_t blocks = cols / 32;
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * blocks * gg::kQ8Bytes;
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t j = 0; j < blocks; ++j) {
      const uint8_t* b = row + j * gg::kQ8Bytes;
      const __m512i wq = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2)));
      acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block_isum(wq, xq + 32 * j)), _mm256_set1_ps(f16(b) * xs[j]), acc);
    }
    out[r] = finish(acc, 0.0f);
  }
}

TALVEK_GGUF_KERNEL_DECL(matvec_q4_0) {
  const std::size_t blocks = cols / 32;
  const __m128i m4 = _mm_set1_epi8(0x0F);
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * blocks * gg::kQ4Bytes;
    __m256 acc = _mm256_setzero_ps();
    float corr = 0.0f;
    for (std::size_t j = 0; j < blocks; ++j) {
      const uint8_t* b = row + j * gg::kQ4Bytes;
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2));
      const __m256i bytes = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(q, 4), m4), _mm_and_si128(q, m4));
      const __m512i wq = _mm512_cvtepu8_epi16(bytes);
      const float d = f16(b);
      acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block_isum(wq, xq + 32 * j)), _mm256_set1_ps(d * xs[j]), acc);
      const float c = ((d * 8.0f) * xs[j]) * static_cast<float>(xsum[j]);
      corr = corr + c;
    }
    out[r] = finish(acc, corr);
  }
}

TALVEK_GGUF_KERNEL_DECL(matvec_q4_k) {
  const std::size_t supers = cols / 256;
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * supers * gg::kQ4KBytes;
    __m256 acc = _mm256_setzero_ps();
    float corr = 0.0f;
    for (std::size_t sb = 0; sb < supers; ++sb) {
      const uint8_t* blk = row + sb * gg::kQ4KBytes;
      const float d = f16(blk), dmin = f16(blk + 2);
      for (int c = 0; c < 4; ++c) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16 + 32 * c));
        const __m256i nib[2] = {_mm256_and_si256(q, m4), _mm256_and_si256(_mm256_srli_epi16(q, 4), m4)};
        for (int h = 0; h < 2; ++h) {
          const int k = 2 * c + h;
          uint8_t sc, m;
          ggml::k_scale_min(blk + 4, k, sc, m);
          const std::size_t j = 8 * sb + static_cast<std::size_t>(k);
          const __m256i isum = block_isum(_mm512_cvtepu8_epi16(nib[h]), xq + 32 * j);
          acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_set1_ps((d * static_cast<float>(sc)) * xs[j]), acc);
          const float cc = ((dmin * static_cast<float>(m)) * xs[j]) * static_cast<float>(xsum[j]);
          corr = corr + cc;
        }
      }
    }
    out[r] = finish(acc, corr);
  }
}

}  // namespace talvek::avx512
