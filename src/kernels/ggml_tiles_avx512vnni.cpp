// The avx512vnni level's GGML tile kernels: the loops of ggml_tiles_body.hpp
// over the level's vector traits (lane sums on byte dot products).
#include "kernels/ggml_tiles_avx512.hpp"
#include "kernels/ggml_tiles_body.hpp"

namespace talvek::avx512vnni {

const ggml_tiles::Kernels kGgmlTiles = gtiles::kernels_of<gtiles::Zmm<true>>();

}  // namespace talvek::avx512vnni
