// The avx2 level's GGML tile kernels: the loops of ggml_tiles_body.hpp over
// the level's vector traits.
#include "kernels/ggml_tiles_avx2.hpp"
#include "kernels/ggml_tiles_body.hpp"

namespace talvek::avx2 {

const ggml_tiles::Kernels kGgmlTiles = gtiles::kernels_of<gtiles::Ymm>();

}  // namespace talvek::avx2
