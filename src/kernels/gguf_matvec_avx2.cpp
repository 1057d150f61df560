// AVX2 + FMA integer kernels over GGML blocks. Built with AVX2/F16C flags;
// entered only after the run-time feature check. Lanes, sums and the
// correction follow the scalar reference step for step (kernels/gguf_matvec).
#include <immintrin.h>

#include "kernels/gguf_common.hpp"
#include "kernels/gguf_matvec.hpp"
#include "kernels/simd_avx2.hpp"

namespace talvek::avx2 {

namespace {

// Reads the two-byte half-precision scale with memcpy, which works at any alignment of the block
// bytes, and widens it with the F16C conversion.
inline float f16(const uint8_t* p) {
  uint16_t h;
  __builtin_memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// The 8 lane sums of 32 values given as two vectors of 16 int16 (values
// 0-15 and 16-31): lane l pairs (2l, 2l+1) of each half.
inline __m256i block_isum(__m256i w0, __m256i w1, const int16_t* x) {
  const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16));
  // Each multiply-add turns 16 int16 products into 8 int32 lanes, lane l holding products 2l and
  // 2l+1. Adding the two halves puts values 2l, 2l+1, 16+2l and 17+2l into lane l, which matches
  // the reference's lanes.
  return _mm256_add_epi32(_mm256_madd_epi16(w0, x0), _mm256_madd_epi16(w1, x1));
}

// Sums the eight lanes in the reference's fixed pairing so the result has the same bits, then
// subtracts the offset correction.
inline float finish(__m256 acc, float corr) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  return gg::lane_sum(l) - corr;
}

}  // namespace

void matvec_q8_0(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t blocks = cols / 32;
  for (std::size_t r = 0; r < rows; ++r) {
    // A Q8_0 block is the f16 scale followed by 32 signed bytes. This is why the two loads start
    // at b + 2 (values 0-15) and b + 18 (values 16-31).
    const uint8_t* row = w + r * blocks * gg::kQ8Bytes;
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t j = 0; j < blocks; ++j) {
      const uint8_t* b = row + j * gg::kQ8Bytes;
      const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2)));
      const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 18)));
      const __m256i isum = block_isum(w0, w1, xq + 32 * j);
      // d × s_j is rounded once as a float before broadcasting, as in the reference. A different
      // grouping of the three factors could change the bits.
      acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_set1_ps(f16(b) * xs[j]), acc);
    }
    // Q8_0 values carry no offset, so there is nothing to correct.
    out[r] = finish(acc, 0.0f);
  }
}

void matvec_q4_0(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t blocks = cols / 32;
  const __m128i m4 = _mm_set1_epi8(0x0F);
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * blocks * gg::kQ4Bytes;
    __m256 acc = _mm256_setzero_ps();
    float corr = 0.0f;
    for (std::size_t j = 0; j < blocks; ++j) {
      const uint8_t* b = row + j * gg::kQ4Bytes;
      // The 16 bytes hold value i in the low nibble of byte i and value 16+i in the high nibble.
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2));
      const __m256i w0 = _mm256_cvtepu8_epi16(_mm_and_si128(q, m4));
      // A 16-bit shift drags the next byte's low bits into each high nibble; the mask drops them.
      const __m256i w1 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(q, 4), m4));
      const __m256i isum = block_isum(w0, w1, xq + 32 * j);
      const float d = f16(b);
      acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_set1_ps(d * xs[j]), acc);
      // Nibbles are stored as q + 8. The sum over (q − 8)·x is taken as isum minus 8 × the block's
      // activation sum S_j, scaled the same way. For example, a nibble of 8 contributes nothing.
      const float c = ((d * 8.0f) * xs[j]) * static_cast<float>(xsum[j]);
      corr = corr + c;
    }
    out[r] = finish(acc, corr);
  }
}

void matvec_q4_k(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  const auto [w, xq, xs, xsum, rows, cols] = gg::raw(m, x);
  const std::size_t supers = cols / 256;
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  for (std::size_t r = 0; r < rows; ++r) {
    const uint8_t* row = w + r * supers * gg::kQ4KBytes;
    __m256 acc = _mm256_setzero_ps();
    float corr = 0.0f;
    for (std::size_t sb = 0; sb < supers; ++sb) {
      const uint8_t* blk = row + sb * gg::kQ4KBytes;
      const float d = f16(blk), dmin = f16(blk + 2);
      // Quant chunk c (bytes 16+32c … 47+32c) holds sub-block 2c in its low nibbles and 2c+1 in
      // its high nibbles. For example, sb 1, c 2, h 1 gives k 5 and activation block j 13.
      for (int c = 0; c < 4; ++c) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16 + 32 * c));
        const __m256i nib[2] = {_mm256_and_si256(q, m4), _mm256_and_si256(_mm256_srli_epi16(q, 4), m4)};
        for (int h = 0; h < 2; ++h) {
          const int k = 2 * c + h;
          uint8_t sc, m;
          ggml::k_scale_min(blk + 4, k, sc, m);
          const std::size_t j = 8 * sb + static_cast<std::size_t>(k);
          const __m256i w0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(nib[h]));
          const __m256i w1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(nib[h], 1));
          const __m256i isum = block_isum(w0, w1, xq + 32 * j);
          acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_set1_ps((d * static_cast<float>(sc)) * xs[j]), acc);
          // Each value is d·sc·q − dmin·m, so the min term goes through S_j into the correction.
          const float cc = ((dmin * static_cast<float>(m)) * xs[j]) * static_cast<float>(xsum[j]);
          corr = corr + cc;
        }
      }
    }
    out[r] = finish(acc, corr);
  }
}

}  // namespace talvek::avx2
