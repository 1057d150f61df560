// The avx2vnni level's batched tile kernels: the sweep and panel loops of
// batched_tiles_body.hpp over the level's vector traits, with the 256-bit VNNI
// dot product (vpdpwssd).
#include "kernels/matvec_traits_avx2.hpp"
#include "kernels/batched_tiles_body.hpp"

namespace talvek::avx2vnni {

const TileBodies kTileBodies{.sweep = &tilebody::sweep<tilebody::Ymm<true>>,
                             .panels = &tilebody::panels<tilebody::Ymm<true>>};

}  // namespace talvek::avx2vnni
