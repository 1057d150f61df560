// The one-token products of the CPU layout's forms over their tiles
// (cpu_tiles.hpp): out[c] for the columns c of a range of tiles.
//
// out[c] = the sum over groups g, in order, of (s_w[g][c] x s_a[g]) x
// isum[g][c], where isum is the exact 32-bit integer sum of weight x
// activation over the group and the scale product one f32 multiplication:
// a fused multiply-add for the columns in whole blocks of 8 of the matrix, a
// separate multiply and add for its last n % 8 columns. Every level gives
// the bits of the scalar reference on the stored layout (ref::matmul_columns,
// matmul.hpp).
//
// A tile is read once, from its first byte to its last: per group, each row
// of codes across the tile's columns, then the group's scales, the group sums
// held in registers and folded into the tile's outputs when the group ends.
// With a request distance (stream_params().matmul_ahead), each row read
// requests the lines that far ahead in the same run.
#pragma once

#include <cstddef>

#include "kernels/dispatch.hpp"
#include "kernels/packed_matrix.hpp"

namespace talvek {

// The entry of the CPU forms' rows (weight_forms.hpp): checks the activation
// and the matrix (internal errors), then runs the best active level.
void cpu_matvec(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out);

// The bodies of one level; `act4` is the level's activation of each run of 8
// positions (4 words per run), made once per call by `prep`, and
// group_sums the activation's group sums (INT4 only; INT8 ignores both).
using CpuTilesFn = void (*)(const PackedMatrix& w, const int16_t* a, const int32_t* act4, const float* sa,
                            const uint32_t* group_sums, TileRange tiles, float* out);
struct CpuMatvecKernels {
  CpuTilesFn int4, int8;
  // The words of one run: the byte scheme's split activations, or the 16-bit
  // scheme's pairs (matmul_common.hpp).
  void (*prep)(const int16_t* a8, int32_t* act4);
};
const KernelTable<CpuMatvecKernels>& cpu_matvec_kernels();

namespace ref {
// Columns of `tiles` in plain scalar code over the tiled layout (the same
// arithmetic as ref::matmul_columns on the stored layout).
void cpu_matvec(const PackedMatrix& w, const QAct& x, TileRange tiles, float* out);
}  // namespace ref

namespace avx2 {
extern const CpuMatvecKernels kCpuMatvec;
}
namespace avx2vnni {
extern const CpuMatvecKernels kCpuMatvec;
}
namespace avx512 {
extern const CpuMatvecKernels kCpuMatvec;
}
namespace avx512vnni {
extern const CpuMatvecKernels kCpuMatvec;
}

}  // namespace talvek
