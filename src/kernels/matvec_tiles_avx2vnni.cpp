// The avx2vnni level's one-token tile kernels: the loops of matvec_tiles_body.hpp
// over the level's vector traits (INT4 on the byte scheme).
#include "kernels/matvec_traits_avx2.hpp"
#include "kernels/matvec_tiles_body.hpp"

namespace talvek::avx2vnni {

namespace {
using R = tilebody::Ymm<true>;
void int4(const PackedMatrix& w, const int16_t* a, const int32_t* act4, const float* sa, const uint32_t* group_sums,
          TileRange tiles, float* out) {
  tilebody::int4_tiles<R>(w, a, act4, sa, group_sums, tiles, out);
}
void int8(const PackedMatrix& w, const int16_t* a, const float* sa, TileRange tiles, float* out) {
  tilebody::int8_tiles<R>(w, a, sa, tiles, out);
}
void prep(const int16_t* a8, int32_t* act4) { mm::int4_bytes(a8, act4); }
}  // namespace

const CpuMatvecKernels kCpuMatvec{.int4 = &int4, .int8 = &int8, .prep = &prep};

}  // namespace talvek::avx2vnni
