// AVX-512 integer kernels over GGML blocks. Built with AVX-512 F/BW/VL
// flags; entered only after the run-time feature check.
//
// Four rows at a time, so that their lane accumulators and corrections form
// independent chains, and the activation block is loaded once for the four.
// Each row's block sums are formed as the reference's lanes (lane l holds
// values 2l, 2l+1, 16+2l and 17+2l: one multiply-add over values 0-15 and
// one over 16-31, added). The scale products of eight blocks of a row are
// computed at once in the reference's order and read back one by one; the
// corrections are added one by one in block order. Every row requests, every
// few blocks, the lines a fixed distance ahead in its matrix (rows are
// contiguous, so that is the same position some rows further on).
#include <immintrin.h>

#include <cstring>

#include "kernels/gguf_common.hpp"
#include "kernels/gguf_matvec.hpp"

namespace talvek::avx512 {

namespace {

constexpr int kRows = 4;
constexpr std::size_t kAheadBytes = 8192;

// Distance of the requests: the first multiple of a group's bytes past
// kAheadBytes, so that a request lands on the row position being read.
std::size_t ahead_of(std::size_t row_bytes) {
  const std::size_t group = kRows * row_bytes;
  return (kAheadBytes + group - 1) / group * group;
}

[[gnu::always_inline]] inline void request(const uint8_t* p, std::size_t bytes) {
  for (std::size_t off = 0; off < bytes; off += 64) _mm_prefetch(reinterpret_cast<const char*>(p) + off, _MM_HINT_T0);
}

inline float finish(__m256 acc, float corr) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  return gg::lane_sum(l) - corr;
}

// Exact sums of 32 weights (int16, values 0-15 in lo, 16-31 in hi) times the
// block's activations, in the reference's lanes.
inline __m256i lanes(__m256i lo, __m256i hi, __m256i x0, __m256i x1) {
  return _mm256_add_epi32(_mm256_madd_epi16(lo, x0), _mm256_madd_epi16(hi, x1));
}

// The f16 scales at p, p + stride, ... (n of them, up to 8) as floats,
// gathered in registers (small stores read back as one vector would stall).
inline __m256 f16_scales(const uint8_t* p, int stride, std::size_t n) {
  const __m256i idx = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(stride));
  const __m256i words = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), static_cast<__mmask8>((1u << n) - 1),
                                                     idx, p, 1);
  return _mm256_cvtph_ps(_mm256_cvtepi32_epi16(words));
}

// Up to 8 floats from p, zero past n.
inline __m256 load_n(const float* p, std::size_t n) {
  return _mm256_maskz_loadu_ps(static_cast<__mmask8>((1u << n) - 1), p);
}

// Two rows per 512-bit register: the low half holds row r's lanes, the high
// half row r + 1's.
inline float finish_half(__m512 acc, int half, float corr) {
  return finish(half == 0 ? _mm512_castps512_ps256(acc)
                           : _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)),
                corr);
}

// [a x 8 | b x 8] from the factor arrays of two rows.
inline __m512 pair_factor(const float* fa, const float* fb) {
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm256_broadcast_ss(fa))),
                                             _mm256_castps_pd(_mm256_broadcast_ss(fb)), 1));
}

inline __m256i pair128(const uint8_t* a, const uint8_t* b) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// The lane accumulators and corrections of P row pairs (one single row when
// P == 0), with the scale products (fac) and corrections (cc) of the blocks
// at hand, eight per row.
template <int P>
struct RowSums {
  static constexpr int R = P == 0 ? 1 : 2 * P;
  __m512 pair[P == 0 ? 1 : P];
  __m256 single = _mm256_setzero_ps();
  float corr[R];
  alignas(32) float fac[R][8];
  alignas(32) float cc[R][8];
  RowSums() {
    for (auto& a : pair) a = _mm512_setzero_ps();
    for (auto& c : corr) c = 0.0f;
  }
  // Rows 2p and 2p + 1, block i of the eight: lanes += isum x scale product;
  // with Corr, each row's correction += its term.
  template <bool Corr>
  [[gnu::always_inline]] void add_pair(int p, __m512i isum, int i) {
    pair[p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), pair_factor(&fac[2 * p][i], &fac[2 * p + 1][i]), pair[p]);
    if constexpr (Corr) {
      corr[2 * p] = corr[2 * p] + cc[2 * p][i];
      corr[2 * p + 1] = corr[2 * p + 1] + cc[2 * p + 1][i];
    }
  }
  template <bool Corr>
  [[gnu::always_inline]] void add_single(__m256i isum, int i) {
    single = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_broadcast_ss(&fac[0][i]), single);
    if constexpr (Corr) corr[0] = corr[0] + cc[0][i];
  }
  void write(float* out) const {
    if constexpr (P == 0) {
      out[0] = finish(single, corr[0]);
    } else {
      for (int p = 0; p < P; ++p) {
        out[2 * p] = finish_half(pair[p], 0, corr[2 * p]);
        out[2 * p + 1] = finish_half(pair[p], 1, corr[2 * p + 1]);
      }
    }
  }
};

// Rows in pairs (P pairs, or one single row when P == 0).
template <int P, bool Q4>
void q4_0_q8_0_rows(const uint8_t* w, std::size_t blocks, const int16_t* xq, const float* xs, const int32_t* xsum,
                    float* out) {
  constexpr int R = RowSums<P>::R;
  constexpr std::size_t kBytes = Q4 ? gg::kQ4Bytes : gg::kQ8Bytes;
  const std::size_t rb = blocks * kBytes, ahead = ahead_of(rb);
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  RowSums<P> sums;
  auto& fac = sums.fac;
  auto& cc = sums.cc;
  for (std::size_t j0 = 0; j0 < blocks; j0 += 8) {
    const std::size_t nb = blocks - j0 < 8 ? blocks - j0 : 8;
    const __m256 s = load_n(xs + j0, nb);
    const __m256 big_s = _mm256_cvtepi32_ps(_mm256_maskz_loadu_epi32(static_cast<__mmask8>((1u << nb) - 1), xsum + j0));
    for (int r = 0; r < R; ++r) {
      const __m256 d = f16_scales(w + r * rb + j0 * kBytes, static_cast<int>(kBytes), nb);
      _mm256_store_ps(fac[r], _mm256_mul_ps(d, s));  // d x s_j
      if constexpr (Q4)  // ((d x 8) x s_j) x S_j
        _mm256_store_ps(cc[r], _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(d, _mm256_set1_ps(8.0f)), s), big_s));
    }
    for (std::size_t i = 0; i < nb; ++i) {
      const std::size_t j = j0 + i;
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 16));
      if (j % 4 == 0)
        for (int r = 0; r < R; ++r) request(w + r * rb + j * kBytes + ahead, 4 * kBytes);
      if constexpr (P == 0) {
        const uint8_t* b = w + j * kBytes;
        __m256i lo, hi;
        if constexpr (Q4) {
          const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2));
          lo = _mm256_cvtepu8_epi16(_mm_and_si128(q, _mm256_castsi256_si128(m4)));
          hi = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(q, 4), _mm256_castsi256_si128(m4)));
        } else {
          lo = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2)));
          hi = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 18)));
        }
        sums.template add_single<Q4>(lanes(lo, hi, x0, x1), static_cast<int>(i));
      } else {
        const __m512i xx0 = _mm512_broadcast_i64x4(x0), xx1 = _mm512_broadcast_i64x4(x1);
        for (int p = 0; p < P; ++p) {
          const uint8_t* b0 = w + (2 * p) * rb + j * kBytes;
          const uint8_t* b1 = b0 + rb;
          __m512i lo, hi;
          if constexpr (Q4) {
            const __m256i q = pair128(b0 + 2, b1 + 2);
            lo = _mm512_cvtepu8_epi16(_mm256_and_si256(q, m4));
            hi = _mm512_cvtepu8_epi16(_mm256_and_si256(_mm256_srli_epi16(q, 4), m4));
          } else {
            lo = _mm512_cvtepi8_epi16(pair128(b0 + 2, b1 + 2));
            hi = _mm512_cvtepi8_epi16(pair128(b0 + 18, b1 + 18));
          }
          sums.template add_pair<Q4>(p, _mm512_add_epi32(_mm512_madd_epi16(lo, xx0), _mm512_madd_epi16(hi, xx1)),
                                     static_cast<int>(i));
        }
      }
    }
  }
  sums.write(out);
}

// The 6-bit scales and mins of a Q4_K super-block (k_scale_min for k = 0..7)
// as floats.
inline void k_scales(const uint8_t* q, __m256& sc, __m256& mn) {
  uint32_t u0, u1, u2;
  std::memcpy(&u0, q, 4);
  std::memcpy(&u1, q + 4, 4);
  std::memcpy(&u2, q + 8, 4);
  const uint32_t sc_lo = u0 & 0x3F3F3F3Fu, m_lo = u1 & 0x3F3F3F3Fu;
  const uint32_t sc_hi = (u2 & 0x0F0F0F0Fu) | ((u0 >> 2) & 0x30303030u);
  const uint32_t m_hi = ((u2 >> 4) & 0x0F0F0F0Fu) | ((u1 >> 2) & 0x30303030u);
  sc = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(sc_lo | (uint64_t{sc_hi} << 32)))));
  mn = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(m_lo | (uint64_t{m_hi} << 32)))));
}

// Rows in pairs (P pairs, or one single row when P == 0).
template <int P>
void q4_k_rows(const uint8_t* w, std::size_t supers, const int16_t* xq, const float* xs, const int32_t* xsum,
               float* out) {
  constexpr int R = RowSums<P>::R;
  const std::size_t rb = supers * gg::kQ4KBytes, ahead = ahead_of(rb);
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  RowSums<P> sums;
  auto& fac = sums.fac;
  auto& cc = sums.cc;
  for (std::size_t sb = 0; sb < supers; ++sb) {
    const __m256 s = _mm256_loadu_ps(xs + 8 * sb);
    const __m256 big_s = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xsum + 8 * sb)));
    for (int r = 0; r < R; ++r) {
      const uint8_t* blk = w + r * rb + sb * gg::kQ4KBytes;
      request(blk + ahead, gg::kQ4KBytes);
      __m256 sc, mn;
      k_scales(blk + 4, sc, mn);
      const __m256 d = _mm256_set1_ps(_cvtsh_ss(static_cast<uint16_t>(blk[0] | (blk[1] << 8))));
      const __m256 dmin = _mm256_set1_ps(_cvtsh_ss(static_cast<uint16_t>(blk[2] | (blk[3] << 8))));
      _mm256_store_ps(fac[r], _mm256_mul_ps(_mm256_mul_ps(d, sc), s));                          // (d x sc_k) x s_j
      _mm256_store_ps(cc[r], _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(dmin, mn), s), big_s));  // ((dmin x m_k) x s_j) x S_j
    }
    for (int c = 0; c < 4; ++c) {
      const std::size_t j = 8 * sb + 2 * static_cast<std::size_t>(c);
      const __m256i x[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 16)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 32)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32 * j + 48))};
      if constexpr (P == 0) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + sb * gg::kQ4KBytes + 16 + 32 * c));
        const __m256i nib[2] = {_mm256_and_si256(q, m4), _mm256_and_si256(_mm256_srli_epi16(q, 4), m4)};
        for (int h = 0; h < 2; ++h) {
          const __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(nib[h]));
          const __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(nib[h], 1));
          sums.template add_single<true>(lanes(lo, hi, x[2 * h], x[2 * h + 1]), 2 * c + h);
        }
      } else {
        const __m512i xx[4] = {_mm512_broadcast_i64x4(x[0]), _mm512_broadcast_i64x4(x[1]),
                               _mm512_broadcast_i64x4(x[2]), _mm512_broadcast_i64x4(x[3])};
        for (int p = 0; p < P; ++p) {
          const uint8_t* q0 = w + (2 * p) * rb + sb * gg::kQ4KBytes + 16 + 32 * c;
          const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q0));
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q0 + rb));
          // Bytes 0-15 of both rows' chunk, then bytes 16-31.
          const __m256i first = _mm256_permute2x128_si256(a, b, 0x20), second = _mm256_permute2x128_si256(a, b, 0x31);
          for (int h = 0; h < 2; ++h) {
            const __m256i f = h == 0 ? first : _mm256_srli_epi16(first, 4);
            const __m256i g = h == 0 ? second : _mm256_srli_epi16(second, 4);
            const __m512i lo = _mm512_cvtepu8_epi16(_mm256_and_si256(f, m4));
            const __m512i hi = _mm512_cvtepu8_epi16(_mm256_and_si256(g, m4));
            sums.template add_pair<true>(
                p, _mm512_add_epi32(_mm512_madd_epi16(lo, xx[2 * h]), _mm512_madd_epi16(hi, xx[2 * h + 1])), 2 * c + h);
          }
        }
      }
    }
  }
  sums.write(out);
}

template <class Rows4, class Rows1>
void by_rows(const uint8_t* w, std::size_t row_bytes, std::size_t rows, float* out, Rows4 four, Rows1 one) {
  std::size_t r = 0;
  for (; r + kRows <= rows; r += kRows) four(w + r * row_bytes, out + r);
  for (; r < rows; ++r) one(w + r * row_bytes, out + r);
}

}  // namespace

TALVEK_GGUF_KERNEL_DECL(matvec_q8_0) {
  const std::size_t blocks = cols / 32;
  by_rows(
      w, blocks * gg::kQ8Bytes, rows, out,
      [&](const uint8_t* p, float* o) { q4_0_q8_0_rows<kRows / 2, false>(p, blocks, xq, xs, xsum, o); },
      [&](const uint8_t* p, float* o) { q4_0_q8_0_rows<0, false>(p, blocks, xq, xs, xsum, o); });
}

TALVEK_GGUF_KERNEL_DECL(matvec_q4_0) {
  const std::size_t blocks = cols / 32;
  by_rows(
      w, blocks * gg::kQ4Bytes, rows, out,
      [&](const uint8_t* p, float* o) { q4_0_q8_0_rows<kRows / 2, true>(p, blocks, xq, xs, xsum, o); },
      [&](const uint8_t* p, float* o) { q4_0_q8_0_rows<0, true>(p, blocks, xq, xs, xsum, o); });
}

TALVEK_GGUF_KERNEL_DECL(matvec_q4_k) {
  const std::size_t supers = cols / 256;
  by_rows(
      w, supers * gg::kQ4KBytes, rows, out,
      [&](const uint8_t* p, float* o) { q4_k_rows<kRows / 2>(p, supers, xq, xs, xsum, o); },
      [&](const uint8_t* p, float* o) { q4_k_rows<0>(p, supers, xq, xs, xsum, o); });
}

}  // namespace talvek::avx512
