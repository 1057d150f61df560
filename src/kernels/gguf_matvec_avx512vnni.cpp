// The Q4_0 and Q4_K integer kernels with VNNI's 16-bit dot product. Built
// with AVX-512 VNNI flags; entered only after the run-time check. Rows past the
// last group of four go through the plain AVX-512 kernel, which gives the same
// bits.
#include "kernels/gguf_matvec.hpp"
#include "kernels/gguf_q4_avx512.hpp"

namespace talvek::avx512vnni {

TALVEK_GGUF_KERNEL_DECL(matvec_q4_0) {
  gg::q4_matvec<true, false>(w, xq, xs, xsum, out, rows, cols, [&](const uint8_t* p, float* o) {
    avx512::matvec_q4_0(p, xq, xs, xsum, o, 1, cols);
  });
}

TALVEK_GGUF_KERNEL_DECL(matvec_q4_k) {
  gg::q4_matvec<true, true>(w, xq, xs, xsum, out, rows, cols, [&](const uint8_t* p, float* o) {
    avx512::matvec_q4_k(p, xq, xs, xsum, o, 1, cols);
  });
}

}  // namespace talvek::avx512vnni
