// The probe's reads with 512-bit loads. Built with AVX-512 flags.
#include <immintrin.h>

#include "kernels/stream_read.hpp"

namespace talvek::avx512 {
// Uses the same scheme with 512-bit loads, 256 bytes per iteration over four accumulators, so p
// must be 64-byte aligned and bytes a multiple of 256.
uint64_t stream_read(const uint8_t* p, std::size_t bytes) {
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  for (std::size_t i = 0; i < bytes; i += 256) {
    a = _mm512_xor_si512(a, _mm512_load_si512(p + i));
    b = _mm512_xor_si512(b, _mm512_load_si512(p + i + 64));
    c = _mm512_xor_si512(c, _mm512_load_si512(p + i + 128));
    d = _mm512_xor_si512(d, _mm512_load_si512(p + i + 192));
  }
  a = _mm512_xor_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(c, d));
  // OR-reduces all eight 64-bit lanes into the returned value.
  return static_cast<uint64_t>(_mm512_reduce_or_epi64(a));
}
}  // namespace talvek::avx512
