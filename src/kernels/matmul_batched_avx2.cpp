// The AVX2 level's batched kernels (AVX2 + FMA). Built with AVX2 flags. The scheme of matmul_batched_avx512.hpp on 8 (INT4)
// and 16 (INT8) columns per unit.
#include "kernels/matmul_batched.hpp"
#include "kernels/matmul_batched_panel.hpp"
#include "kernels/matmul_batched_tiles.hpp"

namespace talvek::avx2 {

namespace {

// Tokens per register block: TokenBlocks splits the call's tokens into blocks of at most this
// many, and with_tokens instantiates a body for each block size up to it.
constexpr std::size_t kTokens = 4;

// Sums 8 columns (one 32-byte row of words) over runs r0..r1 for TB tokens: each 16-bit half of a
// word yields four nibbles by shift and mask (the shift by 12 needs no mask), and madd against a
// broadcast int4_pairs word adds the two products per 32-bit lane, giving raw unsigned-nibble sums
// whose -8 offset is taken out later by the fold.
template <int TB>
inline void int4_tokens8(const uint32_t* packed, const int32_t* act, std::size_t act_ld, std::size_t n_total,
                         std::size_t col, std::size_t r0, std::size_t r1, int32_t* buf, std::size_t buf_ld, bool first,
                         const tiles::UnitPrefetch& pf) {
  const __m256i m = _mm256_set1_epi16(0x000F);
  __m256i s[TB];
  for (int t = 0; t < TB; ++t) s[t] = _mm256_setzero_si256();
  for (std::size_t row = r0; row < r1; ++row) {
    const uint32_t* p = packed + row * n_total + col;
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i w[4] = {_mm256_and_si256(x, m), _mm256_and_si256(_mm256_srli_epi16(x, 4), m),
                          _mm256_and_si256(_mm256_srli_epi16(x, 8), m), _mm256_srli_epi16(x, 12)};
    for (int t = 0; t < TB; ++t) {
      // act_ld is the number of runs, so token t's four pair words of run `row` sit at (t * runs +
      // row) * 4.
      const int32_t* pr = act + (t * act_ld + row) * 4;
      for (int i = 0; i < 4; ++i) s[t] = _mm256_add_epi32(s[t], _mm256_madd_epi16(w[i], _mm256_set1_epi32(pr[i])));
    }
    // The line request follows the row's read, so the distance ahead stays fixed in reading order.
    pf.row(p, row, 32);
  }
  // The sums leave registers only once per pass: stored on a group's first pass, added on the
  // others.
  for (int t = 0; t < TB; ++t) tiles::keep_sums(buf + t * buf_ld, s[t], first);
}

// Sums 16 columns for TB tokens over pairs of rows: interleaving the bytes of rows kk and kk + 1
// and sign-extending puts a column's two weights in one 32-bit lane (w0 columns 0-7, w1 8-15), and
// madd against the broadcast activations kk, kk + 1 gives both products summed.
template <int TB>
inline void int8_tokens16(const int8_t* bytes, const int16_t* a, std::size_t lda, std::size_t n_total,
                          std::size_t col, const tiles::PairRows& rows, int32_t* buf, std::size_t buf_ld,
                          bool first, const tiles::UnitPrefetch& pf) {
  __m256i s[TB][2];
  for (int t = 0; t < TB; ++t) s[t][0] = s[t][1] = _mm256_setzero_si256();
  for (std::size_t i = 0; i < rows.pairs; ++i) {
    const std::size_t kk = rows.row(i);
    const int8_t* p0 = bytes + kk * n_total + col;
    const int8_t* p1 = p0 + n_total;
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1));
    const __m256i w0 = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(x0, x1));
    const __m256i w1 = _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(x0, x1));
    pf.row(p0, kk, 16);
    pf.row(p1, kk + 1, 16);
    for (int t = 0; t < TB; ++t) {
      const __m256i bc = _mm256_set1_epi32(mm::load_i32(a + t * lda + kk));
      s[t][0] = _mm256_add_epi32(s[t][0], _mm256_madd_epi16(w0, bc));
      s[t][1] = _mm256_add_epi32(s[t][1], _mm256_madd_epi16(w1, bc));
    }
  }
  // The second vector of sums lands 8 words further on, as columns 8-15.
  for (int t = 0; t < TB; ++t)
    for (int i = 0; i < 2; ++i) tiles::keep_sums(buf + t * buf_ld + 8 * i, s[t][i], first);
}

// Folds a token's chunk of sums into its output 8 columns at a time through finish8, with the
// token's scale and activation offset.
struct Fold8 {
  static void fold(float* out, const int32_t* buf, const uint16_t* srow, std::size_t cn, float sa, int32_t off) {
    const __m256 vsa = _mm256_set1_ps(sa);
    const __m256i voff = _mm256_set1_epi32(off);
    for (std::size_t c = 0; c < cn; c += 8) tiles::finish8(out + c, buf + c, srow + c, vsa, voff);
  }
};

void int4_batched(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                 int32_t* buf) {
  const uint32_t* packed = w.packed.data();
  const std::size_t k = w.k, n_total = w.n, n_start = cols.start;
  const std::size_t runs = k / 8, n_tok = in.n_tok, chunk = mm::batched_chunk(n_tok);
  tiles::batched_sweep<Fold8>(
      w, in, cols, out, ldo, buf, mm::kInt4RowsPerPassAvx2,
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        tiles::TokenBlocks blocks(n_tok, kTokens);
        for (std::size_t t0 = 0, tb = 0; t0 < n_tok; t0 += tb) {
          tb = blocks.next();
          // Token t0's prep data starts runs * 4 words in per token, as batched_prepare lays it
          // out.
          const int32_t* act = in.prep + t0 * runs * 4;
          // Each token owns `chunk` words of buf, so one chunk holds every token's sums until the
          // group step folds them.
          int32_t* b = buf + t0 * chunk;
          for (std::size_t c = 0; c < cn; c += 8) {
            // Only the first block of tokens requests lines ahead; the later blocks read the same
            // pass again without requests.
            const tiles::UnitPrefetch upf = t0 == 0 ? pf.unit(c, cn) : tiles::kNoPrefetch;
            tiles::with_tokens<static_cast<int>(kTokens)>(tb, [&](auto tokens) {
              int4_tokens8<decltype(tokens)::value>(packed, act, runs, n_total, col + c, r0, r1, b + c, chunk, first,
                                                    upf);
            });
          }
        }
      });
}

void int8_batched(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                 int32_t* buf) {
  const int8_t* bytes = w.bytes();
  const std::size_t k = w.k, n_total = w.n, n_start = cols.start, gs = w.group_size;
  const std::size_t n_tok = in.n_tok, chunk = mm::batched_chunk(n_tok);
  tiles::batched_sweep<Fold8>(
      w, in, cols, out, ldo, buf, mm::kInt8RowsPerPass,
      [&](std::size_t c0, std::size_t cn, std::size_t r0, std::size_t r1, bool first, const tiles::Prefetcher& pf) {
        const std::size_t col = n_start + c0;
        const tiles::PairRows rows = tiles::pair_rows(r0, r1, gs, mm::kInt8RowsPerPass, pf);
        tiles::TokenBlocks blocks(n_tok, kTokens);
        for (std::size_t t0 = 0, tb = 0; t0 < n_tok; t0 += tb) {
          tb = blocks.next();
          const int16_t* a = in.a + t0 * k;
          int32_t* b = buf + t0 * chunk;
          std::size_t c = 0;
          // Whole units of 16 columns go through the token blocks; the chunk's remainder is at
          // most 8 columns.
          for (; c + 16 <= cn; c += 16) {
            const tiles::UnitPrefetch upf = t0 == 0 ? rows.unit(pf, c, cn) : tiles::kNoPrefetch;
            tiles::with_tokens<static_cast<int>(kTokens)>(tb, [&](auto tokens) {
              int8_tokens16<decltype(tokens)::value>(bytes, a, k, n_total, col + c, rows, b + c, chunk, first, upf);
            });
          }
          // Leftover columns run the one-token INT8 pass on each token of the block, without
          // requests.
          if (c < cn)  // 8 columns left
            for (std::size_t t = 0; t < tb; ++t)
              tiles::int8_pass<0, true>(bytes, a + t * k, n_total, col + c, rows, b + t * chunk + c, first,
                                        tiles::kNoPrefetch);
        }
      });
}

}  // namespace

void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t* buf) {
  if (w.int4())
    int4_batched(w, in, cols, out, ldo, buf);
  else
    int8_batched(w, in, cols, out, ldo, buf);
}

// Panels: 4 tokens x 2 vectors of sums, two vectors of weights and a
// broadcast in the 16 registers.
void matmul_batched_panels(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                           int32_t* panel) {
  // Four tokens and two vectors of sums per token fill the register budget the comment above
  // gives, with no VNNI.
  panel::panels<panel::Ymm, false, 4, 2>(w, in, cols, out, ldo, panel);
}

}  // namespace talvek::avx2
