// The avx512 level's batched tile kernels: the sweep and panel loops of
// batched_tiles_body.hpp over the level's vector traits, with the 16-bit
// multiply-add (vpmaddwd + vpaddd).
#include "kernels/matvec_traits_avx512.hpp"
#include "kernels/batched_tiles_body.hpp"

namespace talvek::avx512 {

const TileBodies kTileBodies{.sweep = &tilebody::sweep<tilebody::Zmm<false>>,
                             .panels = &tilebody::panels<tilebody::Zmm<false>>};

}  // namespace talvek::avx512
