// AVX-512 integer kernels over Q4_0 and Q4_K blocks for processors with VBMI
// and VNNI. Built with those flags; entered only after the run-time check.
//
// Four rows at a time, two per 512-bit register, as the plain AVX-512
// kernels, but the nibbles reach 16-bit words in one byte permute per half
// block of two rows (zeroing the high bytes): the low nibbles are then a mask
// away and the high nibbles a shift away, and VNNI's 16-bit dot product adds
// each pair of products straight into the lanes. The activation is laid out
// once per call with each half block repeated for the two rows of a
// register. Lanes, scale products and corrections are those of the scalar
// reference, in its order. Rows past the last group of four go through the
// plain AVX-512 kernel, which gives the same bits.
#include <immintrin.h>

#include "kernels/gguf_avx512.hpp"
#include "kernels/gguf_matvec.hpp"
#include "kernels/thread_buffer.hpp"

namespace talvek::avx512vbmi {

namespace {

using namespace gg;

// Per block j of 32: [x 0-15 | x 0-15] then [x 16-31 | x 16-31].
using DoubledBuffer = ThreadBuffer<3>;

void lay_out_doubled(const int16_t* xq, std::size_t blocks, int16_t* xd) {
  for (std::size_t j = 0; j < blocks; ++j) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 16));
    _mm512_storeu_si512(xd + 64 * j, _mm512_broadcast_i64x4(lo));
    _mm512_storeu_si512(xd + 64 * j + 32, _mm512_broadcast_i64x4(hi));
  }
}

// Byte index of a permute that puts bytes off .. off + 15 of the first source
// in words 0-15 and the same bytes of the second source in words 16-31.
__m512i pair_index(int off) {
  alignas(64) uint8_t idx[64];
  for (int i = 0; i < 32; ++i) {
    idx[2 * i] = static_cast<uint8_t>(i < 16 ? off + i : 64 + off + (i - 16));
    idx[2 * i + 1] = 0;
  }
  return _mm512_load_si512(idx);
}

constexpr __mmask64 kLowBytes = 0x5555555555555555ull;

// Bytes of a and b (selected by idx) as 16-bit words.
[[gnu::always_inline]] inline __m512i words(__m512i a, __m512i idx, __m512i b) {
  return _mm512_maskz_permutex2var_epi8(kLowBytes, a, idx, b);
}

// Exact sums of 32 weights per row (words 0-15 against the activation's
// first half, 16-31 against its second) in the reference's lanes.
[[gnu::always_inline]] inline __m512i dot(__m512i w0, __m512i x0, __m512i w1, __m512i x1) {
  return _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(_mm512_setzero_si512(), w0, x0), w1, x1);
}

inline __m512i cast256(const uint8_t* p) {
  return _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline __m512i cast128(const uint8_t* p) {
  return _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m512i load(const int16_t* p) { return _mm512_loadu_si512(p); }

template <int P>
void q4_0_rows(const uint8_t* w, std::size_t blocks, const int16_t* xd, const float* xs, const int32_t* xsum,
               float* out) {
  constexpr int R = 2 * P;
  const std::size_t rb = blocks * kQ4Bytes, ahead = ahead_of(rb);
  const __m512i m4 = _mm512_set1_epi16(0x0F), idx = pair_index(0);
  const PairIndex pk;
  PairRegs sums[P];
  for (std::size_t j0 = 0; j0 < blocks; j0 += 8) {
    const std::size_t nb = blocks - j0 < 8 ? blocks - j0 : 8;
    __m512 t[R];
    q4_0_factors<R>(w, rb, j0, nb, xs, xsum, t);
    for (int p = 0; p < P; ++p) sums[p].set(t[2 * p], t[2 * p + 1]);
    for (std::size_t i = 0; i < nb; ++i) {
      const std::size_t j = j0 + i;
      const __m512i x0 = load(xd + 64 * j), x1 = load(xd + 64 * j + 32);
      if (j % 4 == 0)
        for (int r = 0; r < R; ++r) request(w + r * rb + j * kQ4Bytes + ahead, 4 * kQ4Bytes);
      for (int p = 0; p < P; ++p) {
        const uint8_t* qs = w + (2 * p) * rb + j * kQ4Bytes + 2;
        const __m512i z = words(cast128(qs), idx, cast128(qs + rb));
        sums[p].add(dot(_mm512_and_si512(z, m4), x0, _mm512_srli_epi16(z, 4), x1), pk.k[i]);
      }
    }
  }
  for (int p = 0; p < P; ++p) sums[p].write(out + 2 * p);
}

template <int P>
void q4_k_rows(const uint8_t* w, std::size_t supers, const int16_t* xd, const float* xs, const int32_t* xsum,
               float* out) {
  constexpr int R = 2 * P;
  const std::size_t rb = supers * kQ4KBytes, ahead = ahead_of(rb);
  const __m512i m4 = _mm512_set1_epi16(0x0F), idx0 = pair_index(0), idx1 = pair_index(16);
  const PairIndex pk;
  PairRegs sums[P];
  for (std::size_t sb = 0; sb < supers; ++sb) {
    __m512 t[R];
    k_factors<R>(w, rb, sb, ahead, xs, xsum, t);
    for (int p = 0; p < P; ++p) sums[p].set(t[2 * p], t[2 * p + 1]);
    for (int c = 0; c < 4; ++c) {
      // Sub-blocks 2c (low nibbles) and 2c + 1 (high nibbles) of quant bytes 32c .. 32c + 31.
      const std::size_t j = 8 * sb + 2 * static_cast<std::size_t>(c);
      const __m512i lx0 = load(xd + 64 * j), lx1 = load(xd + 64 * j + 32);
      const __m512i hx0 = load(xd + 64 * j + 64), hx1 = load(xd + 64 * j + 96);
      for (int p = 0; p < P; ++p) {
        const uint8_t* q = w + (2 * p) * rb + sb * kQ4KBytes + 16 + 32 * c;
        const __m512i a = cast256(q), b = cast256(q + rb);
        const __m512i z0 = words(a, idx0, b), z1 = words(a, idx1, b);
        sums[p].add(dot(_mm512_and_si512(z0, m4), lx0, _mm512_and_si512(z1, m4), lx1), pk.k[2 * c]);
        sums[p].add(dot(_mm512_srli_epi16(z0, 4), hx0, _mm512_srli_epi16(z1, 4), hx1), pk.k[2 * c + 1]);
      }
    }
  }
  for (int p = 0; p < P; ++p) sums[p].write(out + 2 * p);
}

}  // namespace

TALVEK_GGUF_KERNEL_DECL(matvec_q4_0) {
  const std::size_t blocks = cols / 32, rb = blocks * kQ4Bytes, full = rows / kRows * kRows;
  DoubledBuffer buf(blocks * 32);
  int16_t* xd = reinterpret_cast<int16_t*>(buf.data());
  lay_out_doubled(xq, blocks, xd);
  for (std::size_t r = 0; r < full; r += kRows) q4_0_rows<kRows / 2>(w + r * rb, blocks, xd, xs, xsum, out + r);
  if (full < rows) avx512::matvec_q4_0(w + full * rb, xq, xs, xsum, out + full, rows - full, cols);
}

TALVEK_GGUF_KERNEL_DECL(matvec_q4_k) {
  const std::size_t supers = cols / 256, rb = supers * kQ4KBytes, full = rows / kRows * kRows;
  DoubledBuffer buf(supers * 8 * 32);
  int16_t* xd = reinterpret_cast<int16_t*>(buf.data());
  lay_out_doubled(xq, supers * 8, xd);
  for (std::size_t r = 0; r < full; r += kRows) q4_k_rows<kRows / 2>(w + r * rb, supers, xd, xs, xsum, out + r);
  if (full < rows) avx512::matvec_q4_k(w + full * rb, xq, xs, xsum, out + full, rows - full, cols);
}

}  // namespace talvek::avx512vbmi
