/*
 * Sums BF16 partial results element by element: ref::sum_bf16 is the scalar body, kReduce pairs
 * each ISA level with a body and its block size, and sum_bf16 hands the chosen body only whole
 * blocks, leaving the ends to the scalar body.
 */
#include "kernels/reduce.hpp"

#include "core/bf16.hpp"

namespace talvek {

namespace ref {
void sum_bf16(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    float s = 0.0f;
    for (std::size_t k = 0; k < n_inputs; ++k) s = s + bf16_to_f32(inputs[k][i]);
    out[i] = f32_to_bf16(s);
  }
}
}  // namespace ref

namespace {
const KernelTable<ReduceKernels> kReduce("reduce_bf16", {
                                                            {Isa::Scalar, {&ref::sum_bf16, 1}},
                                                            {Isa::Avx2, {&avx2::sum_bf16_blocks, 8}},
                                                        });
}  // namespace

const KernelTable<ReduceKernels>& reduce_kernels() { return kReduce; }

void sum_bf16(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t begin, std::size_t end) {
  const ReduceKernels& k = kReduce.get();
  // Whole blocks from the first block boundary at or after begin; the
  // elements outside them one by one.
  const std::size_t b0 = (begin + k.block - 1) / k.block, b1 = end / k.block;
  if (b0 >= b1) return ref::sum_bf16(inputs, n_inputs, out, begin, end);
  // With begin 3, end 29 and a block of 8: b0 = 1 and b1 = 3, so [3, 8) goes one by one, blocks 1
  // and 2 cover [8, 24), and [24, 29) follows; a block of 1 leaves both ends empty.
  ref::sum_bf16(inputs, n_inputs, out, begin, b0 * k.block);
  k.blocks(inputs, n_inputs, out, b0, b1);
  ref::sum_bf16(inputs, n_inputs, out, b1 * k.block, end);
}

}  // namespace talvek
