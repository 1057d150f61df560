// BF16 partial-sum reduction: the f32 sum of N inputs in input order, rounded
// to BF16 (nearest even).
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvek {
namespace reduce_ref {
// Elements [begin, end), one at a time.
void sum_bf16(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t begin, std::size_t end);
}  // namespace reduce_ref
namespace reduce_avx2 {
// Blocks [block_begin, block_end) of 8 elements.
void sum_bf16_blocks(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t block_begin,
                     std::size_t block_end);
}  // namespace reduce_avx2
}  // namespace talvek
