/*
 * Picks the one-token product kernels for the active instruction set from a table and runs them
 * over a range of tiles; a scalar version sits beside them for comparison. Both entries check
 * sizes before writing any output. On the INT4 path, `cpu_matvec` first builds two per-call inputs
 * in thread buffers: the level's `prep` words for each run of 8 positions, and the activation's
 * group sums. It then hands both to the level's int4 body, while INT8 gets neither.
 */
#include "kernels/matvec_tiles.hpp"

#include "core/errors.hpp"
#include "kernels/cpu_tiles.hpp"
#include "kernels/matvec_tiles_body.hpp"
#include "kernels/thread_buffer.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek {

namespace {

const KernelTable<CpuMatvecKernels> kCpuMatvec("cpu_matvec", {
                                                                 {Isa::Avx2, avx2::kCpuMatvec},
                                                                 {Isa::Avx2Vnni, avx2vnni::kCpuMatvec},
                                                                 {Isa::Avx512, avx512::kCpuMatvec},
                                                                 {Isa::Avx512Vnni, avx512vnni::kCpuMatvec},
                                                             });

bool is_int4(const PackedMatrix& w) { return w.form == cpu_form(4); }

// Every precondition, before any output is written.
void check(const PackedMatrix& w, const QAct& x, TileRange tiles) {
  cpu_tiles::check_product(w, tiles);
  TALVEK_CHECK_EQ(x.values.size(), w.k);
  // One activation scale per group, e.g. k = 4096 with group_size 128 needs 32 scales.
  TALVEK_CHECK_EQ(x.scales.size(), w.k / w.group_size);
}

using ActBuffer = ThreadBuffer<6>;
using SumBuffer = ThreadBuffer<7, uint32_t>;

}  // namespace

const KernelTable<CpuMatvecKernels>& cpu_matvec_kernels() { return kCpuMatvec; }

void cpu_matvec(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out) {
  check(w, x, tiles);
  const CpuMatvecKernels& kern = kCpuMatvec.get();
  const int16_t* a = x.values.data();
  const float* sa = x.scales.data();
  if (!is_int4(w)) return kern.int8(w, a, nullptr, sa, nullptr, tiles, out);
  // For example, k = 4096 gives 512 runs, so act4 holds 2048 words.
  const std::size_t runs = w.k / 8, groups = w.k / w.group_size;
  ActBuffer act4(4 * runs);
  for (std::size_t r = 0; r < runs; ++r) kern.prep(a + 8 * r, act4.data() + 4 * r);
  SumBuffer sums(groups);
  mm::group_activation_sums(a, groups, w.group_size, sums.data());
  kern.int4(w, a, act4.data(), sa, sums.data(), tiles, out);
}

namespace ref {
void cpu_matvec(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out) {
  check(w, x, tiles);
  for (std::size_t t = tiles.first; t < tiles.last; ++t) {
    // Each tile's outputs start kTileColumns after the previous tile's, counted from tiles.first.
    float* o = out + (t - tiles.first) * kTileColumns;
    const std::size_t wt = w.tile_width(t);
    // Only the tile's own width is zeroed, so a narrower tile leaves the rest of its kTileColumns
    // slots untouched.
    for (std::size_t c = 0; c < wt; ++c) o[c] = 0.0f;
    tilebody::scalar_columns(is_int4(w), w, t, x.values.data(), x.scales.data(), o, 0, wt);
  }
}
}  // namespace ref

}  // namespace talvek
