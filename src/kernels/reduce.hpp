// BF16 partial-sum reduction: the f32 sum of N inputs in input order, rounded
// to BF16 (nearest even), element by element.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch.hpp"

namespace talvek {

// Elements [begin, end) of out = sum of inputs[0..n_inputs) there. Each
// element reads all of its inputs before it is written, so out may alias an
// input.
void sum_bf16(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t begin, std::size_t end);

// A level's body over whole blocks of 8 elements, blocks [block_begin,
// block_end) (the scalar reference takes any element range: block size 1).
struct ReduceKernels {
  void (*blocks)(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t block_begin,
                 std::size_t block_end);
  std::size_t block;
};
const KernelTable<ReduceKernels>& reduce_kernels();

namespace ref {
void sum_bf16(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t begin, std::size_t end);
}
namespace avx2 {
void sum_bf16_blocks(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t block_begin,
                     std::size_t block_end);
}

}  // namespace talvek
