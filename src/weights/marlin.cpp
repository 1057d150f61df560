/*
 * Repacks quantized INT4 and INT8 expert matrices into the tiled word layout and scale order used
 * by the Marlin kernels. marlin_tables builds each index permutation once per process.
 * marlin_repack and marlin_repack_int8 compute the tile layout directly and share permute_scales
 * for the scales. marlin_layout chooses the INT4 or INT8 path, and through marlin_expert it stacks
 * gate over up into one w13 matrix and repacks down as w2, padding down's rows in one shape case.
 * Two atomic call counters throttle the timing logs, and reset_repack_log_counters restarts them.
 */
#include "weights/marlin.hpp"

#include <atomic>
#include <chrono>
#include <cstring>

#include "core/errors.hpp"
#include "core/log.hpp"

namespace talvek {

namespace marlin_tables {

namespace {
// For each i in 0..31, col=i/4 and r=2*(i%4) choose four positions of a 16-wide tile, and eight
// once each is also shifted by 8 columns. These are then repeated at offsets of 256 for four
// blocks, which fills all 1024 entries. Example: i=5 gives col=1 and r=2, so b4={33,49,161,177}
// and b8 also holds {41,57,169,185}.
std::array<uint32_t, 1024> build_tile_perm(bool int4) {
  std::array<uint32_t, 1024> base{};
  std::size_t n = 0;
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t col = i / 4, r = 2 * (i % 4);
    const uint32_t b4[4] = {16 * r + col, 16 * (r + 1) + col, 16 * (r + 8) + col, 16 * (r + 9) + col};
    uint32_t b8[8];
    for (int q = 0; q < 4; ++q) {
      b8[q] = b4[q];
      b8[q + 4] = b4[q] + 8;
    }
    for (uint32_t j = 0; j < 4; ++j)
      for (uint32_t m = 0; m < 8; ++m) base[n++] = b8[m] + 256 * j;
  }
  std::array<uint32_t, 1024> out{};
  // Reorders each group of 8 entries for INT4, or 4 entries for INT8, so that the even-indexed
  // entries of the group come before the odd ones.
  if (int4) {
    const uint32_t o[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    for (uint32_t g = 0; g < 1024; g += 8)
      for (uint32_t t = 0; t < 8; ++t) out[g + t] = base[g + o[t]];
  } else {
    const uint32_t o[4] = {0, 2, 1, 3};
    for (uint32_t g = 0; g < 1024; g += 4)
      for (uint32_t t = 0; t < 4; ++t) out[g + t] = base[g + o[t]];
  }
  return out;
}
}  // namespace

const std::array<uint32_t, 1024>& tile_perm_int4() {
  // A function-local static is built on the first call only, and its initialization is thread-safe
  // under the language rules.
  static const auto t = build_tile_perm(true);
  return t;
}
const std::array<uint32_t, 1024>& tile_perm_int8() {
  static const auto t = build_tile_perm(false);
  return t;
}
const std::array<uint32_t, 64>& scale_perm() {
  // Sets p[8i+j]=i+8j, which transposes an 8x8 block; for example p[1]=8 and p[8]=1.
  static const auto t = [] {
    std::array<uint32_t, 64> p{};
    std::size_t n = 0;
    for (uint32_t i = 0; i < 8; ++i)
      for (uint32_t j = 0; j < 8; ++j) p[n++] = i + 8 * j;
    return p;
  }();
  return t;
}
const std::array<uint32_t, 32>& scale_perm_single() {
  // Entry 2i+d for i in 0..3 and the eight offsets covers each index 0..31 exactly once; for
  // example, i=1 yields 2,3,10,11,18,19,26,27.
  static const auto t = [] {
    std::array<uint32_t, 32> p{};
    std::size_t n = 0;
    for (uint32_t i = 0; i < 4; ++i)
      for (uint32_t d : {0u, 1u, 8u, 9u, 16u, 17u, 24u, 25u}) p[n++] = 2 * i + d;
    return p;
  }();
  return t;
}

}  // namespace marlin_tables

namespace {

// These counters exist only to throttle the repack timing logs.
std::atomic<uint64_t> g_calls_int4{0};
std::atomic<uint64_t> g_calls_int8{0};

using Clock = std::chrono::steady_clock;
double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// K must split into 16-deep tiles and N into the 64-column blocks walked by the repack loops. gs
// must be nonzero because it is used as a divisor; K%gs is not checked.
void check_shape(uint64_t k, uint64_t n, uint64_t gs) {
  TALVEK_CHECK(k % 16 == 0, "K ({}) must be divisible by {}", k, 16);
  TALVEK_CHECK(n % 64 == 0, "N ({}) must be divisible by 64 (Marlin tile constraint)", n);
  TALVEK_CHECK_NONZERO(gs);
}

void require_len(std::size_t have, uint64_t need) {
  // A need of 0 always passes. Otherwise a short buffer fails the index check for the last element
  // needed.
  if (need > 0 && have < need) TALVEK_CHECK_INDEX(need - 1, have);
}

// Group-major transpose, then the chunk permutation.
AVec<uint16_t> permute_scales(const AVec<uint16_t>& scales, uint64_t k, uint64_t n, uint64_t gs) {
  // Source scales are stored per output row (r*groups+g) and are transposed to group-major order
  // (g*n+r). Because check_shape already made n a multiple of 64, groups*n fills whole 64- or
  // 32-entry blocks. The 32-entry table is used when there is a single group; if gs exceeds k,
  // groups is 0 and the result is empty.
  const uint64_t groups = k / gs;
  require_len(scales.size(), groups * n);
  AVec<uint16_t> t(groups * n);
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t g = 0; g < groups; ++g) t[g * n + r] = scales[r * groups + g];
  AVec<uint16_t> out(groups * n);
  if (gs < k) {
    const auto& sp = marlin_tables::scale_perm();
    for (uint64_t m = 0; m + 64 <= out.size(); m += 64)
      for (uint64_t x = 0; x < 64; ++x) out[m + x] = t[m + sp[x]];
  } else {
    const auto& sp = marlin_tables::scale_perm_single();
    for (uint64_t m = 0; m + 32 <= out.size(); m += 32)
      for (uint64_t x = 0; x < 32; ++x) out[m + x] = t[m + sp[x]];
  }
  return out;
}

// Returns the i-th 4-bit field of w, where i=0 is the lowest nibble and i=7 the highest.
inline uint32_t nib(uint32_t w, uint32_t i) { return (w >> (4 * i)) & 0xF; }

}  // namespace

void reset_repack_log_counters() {
  g_calls_int4 = 0;
  g_calls_int8 = 0;
}

// The permutation tables reduce, per column c of a 16-column tile and per pair
// of positions (r, r+1), to one output word taking position r and r+1 (and
// r+8, r+9) of columns c and c+8: a fixed 4 x 8 nibble transpose of the
// words that hold those positions. That is computed directly here; the tests
// check it against the tables.
MarlinMatrix marlin_repack(const QuantizedInt4& m) {
  const auto t0 = Clock::now();
  // K is the column count and N the row count of the quantized matrix. Each row holds K/8 words of
  // eight nibbles, so words 2t and 2t+1 of a row carry positions 0..7 and 8..15 of tile t.
  const uint64_t K = m.cols, N = m.rows, gs = m.group_size;
  check_shape(K, N, gs);
  const uint64_t wpr = K / 8;  // source words per row
  require_len(m.packed.size(), N * wpr);
  MarlinMatrix out;
  out.k = K;
  out.n = N;
  out.group_size = gs;
  // This comes to K*N/8 words, the same count as the source. Each tile takes 2N words and each
  // 64-row block 128 of them.
  out.packed.resize((K / 16) * 2 * N);
  const auto t1 = Clock::now();
  const uint32_t* src = m.packed.data();
  for (uint64_t t = 0; t < K / 16; ++t) {
    uint32_t* row = out.packed.data() + t * 2 * N;
    for (uint64_t b = 0; b < N / 64; ++b) {
      uint32_t* blk = row + 128 * b;
      for (uint32_t j = 0; j < 4; ++j) {
        for (uint32_t c = 0; c < 8; ++c) {
          const uint64_t n0 = 64 * b + 16 * j + c;
          const uint32_t a0 = src[n0 * wpr + 2 * t], b0 = src[n0 * wpr + 2 * t + 1];
          const uint32_t a8 = src[(n0 + 8) * wpr + 2 * t], b8 = src[(n0 + 8) * wpr + 2 * t + 1];
          for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t r = 2 * k;
            // Example: t=0, b=0, j=1, c=2 and k=3 give n0=18 and r=6, written to blk[45]. Its
            // nibbles are, in order, position 6 and position 14 of row 18, then positions 6 and 14
            // of row 26, and then the same four for positions 7 and 15.
            blk[16 * c + 4 * k + j] = nib(a0, r) | nib(b0, r) << 4 | nib(a8, r) << 8 | nib(b8, r) << 12 |
                                      nib(a0, r + 1) << 16 | nib(b0, r + 1) << 20 | nib(a8, r + 1) << 24 |
                                      nib(b8, r + 1) << 28;
          }
        }
      }
    }
  }
  const auto t2 = Clock::now();
  out.scales = permute_scales(m.scales, K, N, gs);
  const auto t3 = Clock::now();
  // fetch_add returns the count before this call, so the log covers the first five calls and then
  // every 384th. The unpack, transpose and pack phases are merged into the single loop, so they
  // are reported as 0.
  const uint64_t prev = g_calls_int4.fetch_add(1);
  if ((prev < 5 || prev % 384 == 0) && log::enabled(log::Level::Info, log::kMarlin))
    log::debug(log::kMarlin,
              "marlin_repack [{}×{}] total={:.1f}ms: unpack={:.1f} transpose={:.1f} tile={:.1f} pack={:.1f} scales={:.1f}ms",
              N, K, ms(t0, t3), ms(t0, t1), 0.0, ms(t1, t2), 0.0, ms(t2, t3));
  return out;
}

MarlinMatrix marlin_repack_int8(const QuantizedInt8& m) {
  const auto t0 = Clock::now();
  // Each row holds K bytes, one per position. Each tile takes 4N words and each 64-row block 256
  // words.
  const uint64_t K = m.cols, N = m.rows, gs = m.group_size;
  check_shape(K, N, gs);
  require_len(m.packed.size(), N * K);
  MarlinMatrix out;
  out.k = K;
  out.n = N;
  out.group_size = gs;
  out.packed.resize((K / 16) * 4 * N);
  const auto t1 = Clock::now();
  const auto* src = reinterpret_cast<const uint8_t*>(m.packed.data());
  for (uint64_t t = 0; t < K / 16; ++t) {
    uint32_t* row = out.packed.data() + t * 4 * N;
    for (uint64_t b = 0; b < N / 64; ++b) {
      uint32_t* blk = row + 256 * b;
      for (uint32_t j = 0; j < 4; ++j) {
        for (uint32_t cc = 0; cc < 16; ++cc) {
          const uint8_t* p = src + (64 * b + 16 * j + cc) * K + 16 * t;
          const uint32_t c = cc % 8, half = cc / 8;
          for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t r = 2 * k;
            // A word packs the bytes of positions r, r+8, r+1 and r+9 of one row. XOR with 0x80 on
            // every byte flips the sign bit, which maps a two's-complement value x to the unsigned
            // x+128.
            const uint32_t word = uint32_t(p[r]) | uint32_t(p[r + 8]) << 8 | uint32_t(p[r + 1]) << 16 |
                                  uint32_t(p[r + 9]) << 24;
            // The two 8-row halves of a 16-row group are interleaved. Example: cc=9 gives c=1 and
            // half=1, so with k=0 and j=0 the word goes to blk[33].
            blk[8 * (4 * c + k) + 2 * j + half] = word ^ 0x80808080u;
          }
        }
      }
    }
  }
  const auto t2 = Clock::now();
  out.scales = permute_scales(m.scales, K, N, gs);
  const auto t3 = Clock::now();
  const uint64_t prev = g_calls_int8.fetch_add(1);
  if ((prev < 5 || prev % 384 == 0) && log::enabled(log::Level::Info, log::kMarlin))
    log::debug(log::kMarlin, "marlin_repack_int8 [{}×{}] total={:.1f}ms: convert={:.1f} tile+perm={:.1f} pack={:.1f} scales={:.1f}ms",
              N, K, ms(t0, t3), ms(t0, t1), ms(t1, t2), 0.0, ms(t2, t3));
  return out;
}

namespace {

// Down matrix with 64 rows of zero words / bytes and zero scales appended:
// whatever their codes decode to, scale 0 makes them contribute nothing.
template <class Q>
Q pad_rows(const Q& q, uint64_t per_row_elems) {
  Q p;
  p.rows = q.rows + 64;
  p.cols = q.cols;
  p.group_size = q.group_size;
  TALVEK_CHECK_NONZERO(q.group_size);
  // srow is the number of scales per row. The scale copy uses 2 bytes per uint16 entry.
  const uint64_t srow = q.cols / q.group_size;
  require_len(q.packed.size(), q.rows * per_row_elems);
  require_len(q.scales.size(), q.rows * srow);
  using P = typename decltype(q.packed)::value_type;
  p.packed = zeros<P>(p.rows * per_row_elems);
  std::memcpy(p.packed.data(), q.packed.data(), q.rows * per_row_elems * sizeof(P));
  p.scales = zeros<uint16_t>(p.rows * srow);
  std::memcpy(p.scales.data(), q.scales.data(), q.rows * srow * 2);
  return p;
}

template <class Q>
Q stack_rows(const Q& a, const Q& b, uint64_t per_row_elems) {
  Q s;
  s.rows = a.rows + b.rows;
  s.cols = a.cols;
  s.group_size = a.group_size;
  TALVEK_CHECK_NONZERO(a.group_size);
  const uint64_t srow = a.cols / a.group_size;
  require_len(a.packed.size(), a.rows * per_row_elems);
  require_len(b.packed.size(), b.rows * per_row_elems);
  require_len(a.scales.size(), a.rows * srow);
  require_len(b.scales.size(), b.rows * srow);
  s.packed.resize(s.rows * per_row_elems);
  std::copy_n(a.packed.begin(), a.rows * per_row_elems, s.packed.begin());
  std::copy_n(b.packed.begin(), b.rows * per_row_elems, s.packed.begin() + a.rows * per_row_elems);
  s.scales.resize(s.rows * srow);
  std::copy_n(a.scales.begin(), a.rows * srow, s.scales.begin());
  std::copy_n(b.scales.begin(), b.rows * srow, s.scales.begin() + a.rows * srow);
  return s;
}

template <class Q, class Repack>
UnifiedExpertWeights marlin_expert(const Q& gate, const Q& up, const Q& down, uint64_t per, unsigned bits,
                                   Repack repack) {
  // per is the number of elements in one packed element: 8 for INT4 and 1 for INT8. hidden is
  // taken from gate's columns and inter from gate's rows.
  const uint64_t hidden = gate.cols, inter = gate.rows;
  MarlinMatrix w13 = repack(stack_rows(gate, up, gate.cols / per));
  // The 64 zero rows are added only when hidden equals inter and is not a multiple of 256.
  // Example: 1344 leaves 64 over when divided by 256, so down grows by 64 rows, while hidden_size
  // below keeps the unpadded value.
  MarlinMatrix w2 = (hidden == inter && hidden % 256 != 0) ? repack(pad_rows(down, down.cols / per)) : repack(down);
  UnifiedExpertWeights u;
  u.w13_packed = std::move(w13.packed);
  u.w13_scales = std::move(w13.scales);
  u.w2_packed = std::move(w2.packed);
  u.w2_scales = std::move(w2.scales);
  u.hidden_size = hidden;
  u.intermediate_size = inter;
  u.group_size = gate.group_size;
  u.num_bits = u.w2_bits = static_cast<uint8_t>(bits);
  return u;
}

}  // namespace

UnifiedExpertWeights marlin_layout(const ExpertWeights& e, unsigned bits) {
  // Only bits==4 takes the INT4 path; every other value takes the INT8 path and is stored as the
  // bit width. A weight of the wrong variant raises internal_error before any repack starts.
  if (bits == 4) {
    if (!is_int4(e.gate) || !is_int4(e.up) || !is_int4(e.down)) internal_error("Expected INT4 weight, got INT8");
    const auto& g = std::get<QuantizedInt4>(e.gate);
    return marlin_expert(g, std::get<QuantizedInt4>(e.up), std::get<QuantizedInt4>(e.down), 8, 4,
                         [](const QuantizedInt4& q) { return marlin_repack(q); });
  }
  if (!is_int8(e.gate)) internal_error("Expected INT8 gate for Marlin INT8");
  if (!is_int8(e.up)) internal_error("Expected INT8 up for Marlin INT8");
  if (!is_int8(e.down)) internal_error("Expected INT8 down for Marlin INT8");
  const auto& g = std::get<QuantizedInt8>(e.gate);
  return marlin_expert(g, std::get<QuantizedInt8>(e.up), std::get<QuantizedInt8>(e.down), 1, 8,
                       [](const QuantizedInt8& q) { return marlin_repack_int8(q); });
}

}  // namespace talvek
