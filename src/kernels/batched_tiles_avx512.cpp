// The avx512 level's batched tile kernels: the sweep and panel loops of
// batched_tiles_body.hpp over the level's vector traits, with the 16-bit
// multiply-add (vpmaddwd + vpaddd).
#include "kernels/matvec_traits_avx512.hpp"
#include "kernels/batched_tiles_body.hpp"

namespace talvek::avx512 {

namespace {
using R = tilebody::Zmm<false>;
}  // namespace

void cpu_matmul_sweep(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo) {
  tilebody::sweep<R>(w, in, tiles, out, ldo);
}

void cpu_matmul_panels(const PackedMatrix& w, const TileBatch& in, TileRange tiles, float* out, std::size_t ldo,
                       int32_t* panel) {
  tilebody::panels<R>(w, in, tiles, out, ldo, panel);
}

}  // namespace talvek::avx512
