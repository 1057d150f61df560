// The avx512vnni level's one-token tile kernels: the loops of matvec_tiles_body.hpp
// over the level's vector traits (INT4 on the byte scheme).
#include "kernels/matvec_traits_avx512.hpp"
#include "kernels/matvec_tiles_body.hpp"

namespace talvek::avx512vnni {

const CpuMatvecKernels kCpuMatvec{.int4 = &tilebody::tiles<tilebody::Zmm<true>, true>,
                                  .int8 = &tilebody::tiles<tilebody::Zmm<true>, false>,
                                  .prep = &mm::int4_bytes};

}  // namespace talvek::avx512vnni
