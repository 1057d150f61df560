// The avx512vnni level's batched tile kernels: the sweep and panel loops of
// batched_tiles_body.hpp over the level's vector traits, with the VNNI dot
// product (vpdpwssd).
#include "kernels/matvec_traits_avx512.hpp"
#include "kernels/batched_tiles_body.hpp"

namespace talvek::avx512vnni {

const TileBodies kTileBodies{.sweep = &tilebody::sweep<tilebody::Zmm<true>>,
                             .panels = &tilebody::panels<tilebody::Zmm<true>>};

}  // namespace talvek::avx512vnni
