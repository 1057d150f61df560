// The AMX level's batched kernels, on AMX tiles. Built with AVX-512 and AMX
// flags.
//
// Tiles compute C (tokens x 16 columns, int32) += A (tokens x 64 bytes) . B
// (64 positions x 16 columns, 4 positions per column in each 32-bit lane).
// B comes from the packed nibbles directly: the even nibbles of a row of 16
// words are one B row (positions 8j, 8j+2, 8j+4, 8j+6 of each column), the
// odd ones the next (8j+1, ...). The activations are split as a = 256 h + l
// (h the signed high byte, l the unsigned low one) and laid out per token in
// the same position order; one signed x unsigned and one unsigned x unsigned
// product per tile give the exact sums 256 Σ n h + Σ n l. Each group's sums
// then fold into every token's output exactly as the one-token kernel folds
// them (the -8 offset through the group's activation sum, one f32 scale
// product, one fused multiply-add), so every token keeps its bits.
//
// The sweep walks a group's 16 rows of words across the columns, 32 at a
// time (two tiles of 16), requesting the lines a fixed distance ahead in that
// order, and runs every block of 16 tokens (the last one padded with zero
// activations) over each pair of B tiles while they are staged in L1.
#include <immintrin.h>

#include <cstring>

#include "kernels/matmul_batched.hpp"
#include "kernels/matmul_common.hpp"
#include "kernels/stream_params.hpp"

namespace talvek::amx {

namespace {

struct TileConfig {
  uint8_t palette = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

// Tiles 0-3: sums (h and l for two column tiles) and 4, 5: activations (h,
// l), `tokens` rows each; 6, 7: weights of the two column tiles, 16 rows. All
// rows of 64 bytes.
struct Tiles {
  explicit Tiles(std::size_t tokens) {
    TileConfig cfg;
    for (int i = 0; i < 8; ++i) {
      cfg.colsb[i] = 64;
      cfg.rows[i] = static_cast<uint8_t>(i < 6 ? tokens : 16);
    }
    _tile_loadconfig(&cfg);
  }
  ~Tiles() { _tile_release(); }
  Tiles(const Tiles&) = delete;
  Tiles& operator=(const Tiles&) = delete;
};

constexpr std::size_t kTok = 16, kCols = 32;

[[gnu::always_inline]] inline void request(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }

// Fewer than 16 tokens make one block of exactly that many rows; more are
// padded to whole blocks of 16.
std::size_t block_tokens(std::size_t n_tok) { return n_tok < kTok ? n_tok : kTok; }
std::size_t padded_tokens(std::size_t n_tok) { return n_tok < kTok ? n_tok : (n_tok + kTok - 1) / kTok * kTok; }

// Splits every token's activations into signed high and unsigned low bytes,
// in the position order the weight tiles use (Int4: per run of 8, the even
// positions then the odd ones; INT8: as they are), tokens padded with zeros
// to whole blocks; then (Int4) every token's group sums.
template <bool Int4>
void prepare(const int16_t* a, std::size_t n_tok, std::size_t k, std::size_t gs, int32_t* prep) {
  const std::size_t n_pad = padded_tokens(n_tok), groups = k / gs;
  auto* hi = reinterpret_cast<int8_t*>(prep);
  auto* lo = reinterpret_cast<uint8_t*>(prep) + n_pad * k;
  static constexpr int kOrder[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  for (std::size_t t = 0; t < n_pad; ++t)
    for (std::size_t j = 0; j < k / 8; ++j)
      for (int i = 0; i < 8; ++i) {
        const std::size_t src = 8 * j + (Int4 ? kOrder[i] : i);
        const auto v = t < n_tok ? static_cast<uint16_t>(a[t * k + src]) : uint16_t{0};
        hi[t * k + 8 * j + i] = static_cast<int8_t>(v >> 8);
        lo[t * k + 8 * j + i] = static_cast<uint8_t>(v & 0xFF);
      }
  if constexpr (Int4) {
    auto* sums = reinterpret_cast<uint32_t*>(prep) + n_pad * k / 2;
    for (std::size_t t = 0; t < n_tok; ++t) mm::group_activation_sums(a + t * k, groups, gs, sums + t * groups);
  }
}

// One weight tile: 64 positions from `pos` over 16 columns from `col`, four
// positions per column in each 64-byte row. INT4: the even and odd nibbles of
// 8 rows of words; INT8: 4 x 16 bytes of four position rows, transposed.
template <bool Int4>
[[gnu::always_inline]] inline void stage_tile(const uint32_t* packed, std::size_t n_total, std::size_t pos,
                                              std::size_t col, uint8_t* dst) {
  if constexpr (Int4) {
    const __m512i m4 = _mm512_set1_epi8(0x0F);
    for (std::size_t jj = 0; jj < 8; ++jj) {
      const __m512i w = _mm512_loadu_si512(packed + (pos / 8 + jj) * n_total + col);
      _mm512_store_si512(dst + 128 * jj, _mm512_and_si512(w, m4));
      _mm512_store_si512(dst + 128 * jj + 64, _mm512_and_si512(_mm512_srli_epi32(w, 4), m4));
    }
  } else {
    const auto* bytes = reinterpret_cast<const int8_t*>(packed);
    for (std::size_t r = 0; r < 16; ++r) {
      const int8_t* p = bytes + (pos + 4 * r) * n_total + col;
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n_total));
      const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * n_total));
      const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * n_total));
      const __m128i t0 = _mm_unpacklo_epi8(x0, x1), t1 = _mm_unpackhi_epi8(x0, x1);
      const __m128i t2 = _mm_unpacklo_epi8(x2, x3), t3 = _mm_unpackhi_epi8(x2, x3);
      auto* d = reinterpret_cast<__m128i*>(dst + 64 * r);
      _mm_store_si128(d, _mm_unpacklo_epi16(t0, t2));      // columns 0-3
      _mm_store_si128(d + 1, _mm_unpackhi_epi16(t0, t2));  // 4-7
      _mm_store_si128(d + 2, _mm_unpacklo_epi16(t1, t3));  // 8-11
      _mm_store_si128(d + 3, _mm_unpackhi_epi16(t1, t3));  // 12-15
    }
  }
}

template <bool Int4>
void batched(const uint32_t* packed, const uint16_t* scales, const BatchedInput& in, float* out, std::size_t ldo,
             std::size_t k, std::size_t n_total, std::size_t n_start, std::size_t n_count, std::size_t gs) {
  const std::size_t n_tok = in.n_tok, n_pad = padded_tokens(n_tok), groups = k / gs;
  const auto* hi = reinterpret_cast<const int8_t*>(in.prep);
  const auto* lo = reinterpret_cast<const uint8_t*>(in.prep) + n_pad * k;
  const auto* sums = reinterpret_cast<const uint32_t*>(in.prep) + n_pad * k / 2;
  for (std::size_t t = 0; t < n_tok; ++t)
    for (std::size_t c = 0; c < n_count; ++c) out[t * ldo + c] = 0.0f;
  const std::size_t tb = block_tokens(n_tok);
  const Tiles tiles(tb);
  alignas(64) uint8_t stage[4][2][16 * 64];  // k-steps of the group x column tile
  alignas(64) int32_t sum[4][16 * 16];
  // Position rows of a group, and bytes of one such row per column.
  const std::size_t rows = Int4 ? gs / 8 : gs, row_bytes = Int4 ? 4 * n_total : n_total, col_bytes = Int4 ? 4 : 1;
  const auto* base = reinterpret_cast<const uint8_t*>(packed);
  const std::size_t ahead = stream_params().amx_ahead;
  const std::size_t steps = gs / 64, ahead_cols = ahead / (rows * col_bytes);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t c = 0; c < n_count; c += kCols) {
      // Requests a fixed distance ahead in the order the rows are read (the
      // same rows further right, then the next group's rows), a line per row
      // for every 64 bytes of it read.
      if (ahead > 0 && c * col_bytes % 64 == 0) {
        const std::size_t ac = c + ahead_cols;
        for (std::size_t r = 0; r < rows; ++r) {
          const std::size_t row = g * rows + r;
          const uint8_t* p = nullptr;
          if (ac + kCols <= n_count)
            p = base + row * row_bytes + (n_start + ac) * col_bytes;
          else if (g + 1 < groups && ac - n_count < n_count)
            p = base + (row + rows) * row_bytes + (n_start + ac - n_count) * col_bytes;
          if (p != nullptr)
            for (std::size_t off = 0; off < kCols * col_bytes; off += 64) request(p + off);
        }
      }
      for (std::size_t s = 0; s < steps; ++s)
        for (int h = 0; h < 2; ++h) stage_tile<Int4>(packed, n_total, g * gs + 64 * s, n_start + c + 16 * h, stage[s][h]);
      for (std::size_t t0 = 0; t0 < n_pad; t0 += tb) {
        _tile_zero(0);
        _tile_zero(1);
        _tile_zero(2);
        _tile_zero(3);
        for (std::size_t s = 0; s < steps; ++s) {
          const std::size_t pos = g * gs + 64 * s;
          _tile_loadd(4, hi + t0 * k + pos, static_cast<long>(k));
          _tile_loadd(5, lo + t0 * k + pos, static_cast<long>(k));
          _tile_loadd(6, stage[s][0], 64);
          _tile_loadd(7, stage[s][1], 64);
          if constexpr (Int4) {  // unsigned nibbles
            _tile_dpbsud(0, 4, 6);
            _tile_dpbuud(1, 5, 6);
            _tile_dpbsud(2, 4, 7);
            _tile_dpbuud(3, 5, 7);
          } else {  // signed bytes
            _tile_dpbssd(0, 4, 6);
            _tile_dpbusd(1, 5, 6);
            _tile_dpbssd(2, 4, 7);
            _tile_dpbusd(3, 5, 7);
          }
        }
        _tile_stored(0, sum[0], 64);
        _tile_stored(1, sum[1], 64);
        _tile_stored(2, sum[2], 64);
        _tile_stored(3, sum[3], 64);
        const uint16_t* srow = scales + g * n_total + n_start + c;
        for (std::size_t t = t0; t < t0 + tb && t < n_tok; ++t) {
          const __m512 vsa = _mm512_set1_ps(in.sa[t * groups + g]);
          const __m512i off = _mm512_set1_epi32(Int4 ? static_cast<int32_t>(8u * sums[t * groups + g]) : 0);
          for (int h = 0; h < 2; ++h) {
            const __m512i sh = _mm512_load_si512(sum[2 * h] + 16 * (t - t0));
            const __m512i sl = _mm512_load_si512(sum[2 * h + 1] + 16 * (t - t0));
            const __m512i isum = _mm512_sub_epi32(_mm512_add_epi32(_mm512_slli_epi32(sh, 8), sl), off);
            const __m512 sw = _mm512_castsi512_ps(_mm512_slli_epi32(
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(srow + 16 * h))), 16));
            float* o = out + t * ldo + c + 16 * h;
            _mm512_storeu_ps(o, _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_mul_ps(sw, vsa), _mm512_loadu_ps(o)));
          }
        }
      }
    }
  }
}

}  // namespace

void matmul_batched_prepare(const QMatrix& w, const int16_t* a, std::size_t n_tok, int32_t* prep) {
  if (w.int4())
    prepare<true>(a, n_tok, w.k, w.group_size, prep);
  else
    prepare<false>(a, n_tok, w.k, w.group_size, prep);
}

std::size_t matmul_batched_prep_words(const QMatrix& w, std::size_t n_tok) {
  return padded_tokens(n_tok) * w.k / 2 + n_tok * w.groups();
}

void matmul_batched_columns(const QMatrix& w, const BatchedInput& in, ColumnRange cols, float* out, std::size_t ldo,
                            int32_t*) {
  if (w.int4())
    batched<true>(w.packed.data(), w.scales.data(), in, out, ldo, w.k, w.n, cols.start, cols.count, w.group_size);
  else
    batched<false>(w.packed.data(), w.scales.data(), in, out, ldo, w.k, w.n, cols.start, cols.count, w.group_size);
}

}  // namespace talvek::amx
