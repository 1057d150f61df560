// The avx512 level's GGML tile kernels: the loops of ggml_tiles_body.hpp over
// the level's vector traits (lane sums on the 16-bit multiply-add).
#include "kernels/ggml_tiles_avx512.hpp"
#include "kernels/ggml_tiles_body.hpp"

namespace talvek::avx512 {

const ggml_tiles::Kernels kGgmlTiles = gtiles::kernels_of<gtiles::Zmm<false>>();

}  // namespace talvek::avx512
