// The avx512 level's one-token tile kernels: the loops of matvec_tiles_body.hpp
// over the level's vector traits (INT4 on the 16-bit scheme).
#include "kernels/matvec_traits_avx512.hpp"
#include "kernels/matvec_tiles_body.hpp"

namespace talvek::avx512 {

const CpuMatvecKernels kCpuMatvec{.int4 = &tilebody::tiles<tilebody::Zmm<false>, true>,
                                  .int8 = &tilebody::tiles<tilebody::Zmm<false>, false>,
                                  .prep = &mm::int4_pairs};

}  // namespace talvek::avx512
