// The probe's reads with 256-bit loads. Built with AVX2 flags.
#include <immintrin.h>

#include "kernels/stream_read.hpp"

namespace talvek::avx2 {
// Folds the buffer into four independent 256-bit XOR accumulators, 128 bytes per iteration. The
// loads are aligned and no tail is read, so p must be 32-byte aligned and bytes a multiple of 128.
uint64_t stream_read(const uint8_t* p, std::size_t bytes) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (std::size_t i = 0; i < bytes; i += 128) {
    a = _mm256_xor_si256(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_xor_si256(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_xor_si256(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_xor_si256(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  // Combines the four accumulators and returns lanes 0 and 3 XORed, so the result depends on the
  // loads.
  a = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  return static_cast<uint64_t>(_mm256_extract_epi64(a, 0) ^ _mm256_extract_epi64(a, 3));
}
}  // namespace talvek::avx2
