// The AMX level's batched tile kernel. Built with AVX-512 and AMX flags.
//
// AMX tiles compute C (tokens x 16 columns, int32) += A (tokens x 64 bytes) .
// B (64 positions x 16 columns, 4 positions per column in each 32-bit lane).
// The activations are split as a = 256 h + l (h the signed high byte, l the
// unsigned low one), laid out per token in the position order of the B
// tiles; one product with h and one with l per B tile give the exact sums
// 256 (w h) + (w l). INT4 B tiles are a tile row's words split into even and
// odd nibbles (positions 8j, 8j+2, 8j+4, 8j+6 of each column in one B row,
// 8j+1, ... in the next; the nibbles unsigned, the -8 coming back through the
// group's activation sum); INT8 ones interleave the 16-bit pairs of two pair
// rows (positions 4r .. 4r+3 of each column, in order), one zero extension,
// shift and or per 16 columns. Each group's sums then fold into every
// token's output exactly as the one-token kernel folds them (one f32 scale
// product, one fused multiply-add, in group order), so every token keeps its
// bits. The row takes matrices of whole 32s of columns only, all of them in
// whole blocks of 8 and so fused.
//
// Per tile and group, the group's codes are staged once, read in order from
// the first row to the last (requesting, row by row, what lies amx_ahead
// bytes further on in the run), then every block of 16 tokens (the last one
// padded with zero activations) runs over each pair of column tiles while
// they stay in L1.
#include <immintrin.h>

#include "kernels/batched_tiles.hpp"
#include "kernels/cpu_tiles.hpp"
#include "kernels/matmul_common.hpp"
#include "kernels/stream_params.hpp"
#include "kernels/weight_forms.hpp"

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

constexpr std::size_t kTok = 16;
// k-steps of 64 positions per group (group sizes up to 256) and column tiles
// of 16 per tile.
constexpr std::size_t kSteps = 4, kColTiles = kTileColumns / 16;

bool is_int4(const PackedMatrix& w) { return w.form == cpu_form(4); }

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
        const std::size_t src = 8 * j + static_cast<std::size_t>(Int4 ? kOrder[i] : i);
        const auto v = t < n_tok ? static_cast<uint16_t>(a[t * k + src]) : uint16_t{0};
        hi[t * k + 8 * j + static_cast<std::size_t>(i)] = static_cast<int8_t>(v >> 8);
        lo[t * k + 8 * j + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
      }
  if constexpr (Int4) {
    auto* sums = reinterpret_cast<uint32_t*>(prep) + n_pad * k / 2;
    for (std::size_t t = 0; t < n_tok; ++t) mm::group_activation_sums(a + t * k, groups, gs, sums + t * groups);
  }
}

// Requests the `bytes` that lie `ahead` further on from p (ahead 0: none).
// Always inlined: GCC treats a separate function that only prefetches as
// free of effects and deletes its calls.
[[gnu::always_inline]] inline void request(const uint8_t* p, std::size_t ahead, std::size_t bytes) {
  if (ahead != 0)
    for (std::size_t off = 0; off < bytes; off += 64)
      _mm_prefetch(reinterpret_cast<const char*>(p + ahead + off), _MM_HINT_T0);
}

// The B tiles of one group of a tile of wt columns: stage[s][h] is k-step s
// (positions 64 s .. 64 s + 63 of the group) of column tile h (columns
// 16 h .. 16 h + 15), 16 rows of 64 bytes. The group's rows are read in
// order, each requesting its bytes `ahead` further on.
template <bool Int4>
[[gnu::always_inline]] inline void stage_group(const uint8_t* group, std::size_t wt, std::size_t gs,
                                               uint8_t (*stage)[kColTiles][16 * 64], std::size_t ahead) {
  const std::size_t col_tiles = wt / 16;
  if constexpr (Int4) {
    // Row j: positions 8j .. 8j + 7 of each column, one word per column.
    const std::size_t stride = 4 * wt;
    const __m512i m4 = _mm512_set1_epi8(0x0F);
    for (std::size_t j = 0; j < gs / 8; ++j) {
      const uint8_t* row = group + j * stride;
      request(row, ahead, stride);
      const std::size_t s = j / 8, jj = j % 8;
      for (std::size_t h = 0; h < col_tiles; ++h) {
        const __m512i w = _mm512_loadu_si512(row + 64 * h);
        _mm512_store_si512(stage[s][h] + 128 * jj, _mm512_and_si512(w, m4));
        _mm512_store_si512(stage[s][h] + 128 * jj + 64, _mm512_and_si512(_mm512_srli_epi32(w, 4), m4));
      }
    }
  } else {
    // Pair rows 2q and 2q + 1: positions 4q .. 4q + 3 of each column, the
    // first pair in the low half of a lane.
    const std::size_t stride = 2 * wt;
    for (std::size_t q = 0; q < gs / 4; ++q) {
      const uint8_t* row = group + 2 * q * stride;
      request(row, ahead, 2 * stride);
      const std::size_t s = q / 16, r = q % 16;
      for (std::size_t h = 0; h < col_tiles; ++h) {
        const __m512i p0 = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * h)));
        const __m512i p1 =
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + stride + 32 * h)));
        _mm512_store_si512(stage[s][h] + 64 * r, _mm512_or_si512(p0, _mm512_slli_epi32(p1, 16)));
      }
    }
  }
}

template <bool Int4>
void tiles_body(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo) {
  const std::size_t k = w.k, gs = w.group_size, groups = k / gs, n_tok = in.tokens, n_pad = padded_tokens(n_tok);
  const auto* hi = reinterpret_cast<const int8_t*>(in.prep);
  const auto* lo = reinterpret_cast<const uint8_t*>(in.prep) + n_pad * k;
  const auto* sums = reinterpret_cast<const uint32_t*>(in.prep) + n_pad * k / 2;
  const std::size_t tb = block_tokens(n_tok), steps = gs / 64;
  const std::size_t ahead = stream_params().amx_ahead;
  const Tiles amx_tiles(tb);
  alignas(64) uint8_t stage[kSteps][kColTiles][16 * 64];
  alignas(64) int32_t sum[4][16 * 16];
  for (std::size_t t = tiles.first; t < tiles.last; ++t) {
    const std::size_t wt = w.tile_width(t);
    float* o = out + (t - tiles.first) * kTileColumns;
    for (std::size_t i = 0; i < n_tok; ++i)
      for (std::size_t c = 0; c < wt; ++c) o[i * ldo + c] = 0.0f;
    for (std::size_t g = 0; g < groups; ++g) {
      const uint8_t* group = cpu_tiles::group_start(w, t, g);
      const auto* scales = reinterpret_cast<const uint16_t*>(group + cpu_tiles::group_code_bytes(w, wt));
      stage_group<Int4>(group, wt, gs, stage, ahead);
      for (std::size_t h0 = 0; h0 < wt / 16; h0 += 2) {
        for (std::size_t t0 = 0; t0 < n_pad; t0 += tb) {
          _tile_zero(0);
          _tile_zero(1);
          _tile_zero(2);
          _tile_zero(3);
          for (std::size_t s = 0; s < steps; ++s) {
            const std::size_t pos = g * gs + 64 * s;
            _tile_loadd(4, hi + t0 * k + pos, static_cast<long>(k));
            _tile_loadd(5, lo + t0 * k + pos, static_cast<long>(k));
            _tile_loadd(6, stage[s][h0], 64);
            _tile_loadd(7, stage[s][h0 + 1], 64);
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
          for (std::size_t i = t0; i < t0 + tb && i < n_tok; ++i) {
            const __m512 vsa = _mm512_set1_ps(in.sa[i * groups + g]);
            const __m512i off = _mm512_set1_epi32(Int4 ? static_cast<int32_t>(8u * sums[i * groups + g]) : 0);
            for (std::size_t h = 0; h < 2; ++h) {
              const std::size_t c = 16 * (h0 + h);
              const __m512i sh = _mm512_load_si512(sum[2 * h] + 16 * (i - t0));
              const __m512i sl = _mm512_load_si512(sum[2 * h + 1] + 16 * (i - t0));
              const __m512i isum = _mm512_sub_epi32(_mm512_add_epi32(_mm512_slli_epi32(sh, 8), sl), off);
              const __m512 sw = _mm512_castsi512_ps(_mm512_slli_epi32(
                  _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales + c))), 16));
              float* dst = o + i * ldo + c;
              _mm512_storeu_ps(dst, _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_mul_ps(sw, vsa),
                                                    _mm512_loadu_ps(dst)));
            }
          }
        }
      }
    }
  }
}

}  // namespace

void cpu_matmul_prepare(const PackedMatrix& w, const int16_t* a, std::size_t tokens, int32_t* prep) {
  if (is_int4(w))
    prepare<true>(a, tokens, w.k, w.group_size, prep);
  else
    prepare<false>(a, tokens, w.k, w.group_size, prep);
}

std::size_t cpu_matmul_prep_words(const PackedMatrix& w, std::size_t tokens) {
  return padded_tokens(tokens) * w.k / 2 + tokens * (w.k / w.group_size);
}

void cpu_matmul_tiles(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo) {
  if (is_int4(w))
    tiles_body<true>(w, in, tiles, out, ldo);
  else
    tiles_body<false>(w, in, tiles, out, ldo);
}

}  // namespace talvek::amx
