// The AVX-512 VNNI level's Q4_0 and Q4_K integer kernels, with VNNI's 16-bit
// dot product. Built with AVX-512 VNNI flags. Rows past the last group of four
// go through the AVX-512 level's kernel, which gives the same bits.
#include "kernels/gguf_matvec.hpp"
#include "kernels/gguf_q4_avx512.hpp"
#include "kernels/gguf_tokens_avx512.hpp"

namespace talvek::avx512vnni {

namespace {
// Row p alone, as a matrix of one row.
GgmlMatrix one_row(const GgmlMatrix& m, const uint8_t* p) {
  const std::size_t row_bytes = m.cols / ggml_block_elems(m.type) * ggml_block_bytes(m.type);
  return {m.type, {p, row_bytes}, 1, m.cols};
}
}  // namespace

void matvec_q4_0(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  gg::q4_matvec<true, false>(m.data.data(), x.values.data(), x.scales.data(), x.sums.data(), out, m.rows, m.cols,
                             [&](const uint8_t* p, float* o) { avx512::matvec_q4_0(one_row(m, p), x, o); });
}

void matvec_q4_k(const GgmlMatrix& m, const BlockActivation& x, float* out) {
  gg::q4_matvec<true, true>(m.data.data(), x.values.data(), x.scales.data(), x.sums.data(), out, m.rows, m.cols,
                            [&](const uint8_t* p, float* o) { avx512::matvec_q4_k(one_row(m, p), x, o); });
}

// The batched bodies; the rows past the last group of four through the
// AVX-512 level's one-token kernels.
void matmul_q8_0(const GgmlMatrix& m, const BlockBatch& x, float* out, std::size_t ldo) {
  gg::tokens_matmul<gg::Q80Rows, true>(m.data.data(), m.rows, {x.values.data(), x.scales.data(), x.sums.data(), m.cols},
                                       x.tokens, out, ldo, [&](const uint8_t* p, std::size_t t, float* o) {
                                         avx512::matvec_q8_0(one_row(m, p), x.token(t, m.cols), o);
                                       });
}

void matmul_q4_0(const GgmlMatrix& m, const BlockBatch& x, float* out, std::size_t ldo) {
  gg::tokens_matmul<gg::Q40Rows, true>(m.data.data(), m.rows, {x.values.data(), x.scales.data(), x.sums.data(), m.cols},
                                       x.tokens, out, ldo, [&](const uint8_t* p, std::size_t t, float* o) {
                                         avx512::matvec_q4_0(one_row(m, p), x.token(t, m.cols), o);
                                       });
}

void matmul_q4_k(const GgmlMatrix& m, const BlockBatch& x, float* out, std::size_t ldo) {
  gg::tokens_matmul<gg::Q4KRows, true>(m.data.data(), m.rows, {x.values.data(), x.scales.data(), x.sums.data(), m.cols},
                                       x.tokens, out, ldo, [&](const uint8_t* p, std::size_t t, float* o) {
                                         avx512::matvec_q4_k(one_row(m, p), x.token(t, m.cols), o);
                                       });
}

}  // namespace talvek::avx512vnni
