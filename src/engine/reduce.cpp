#include <cstring>

#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/pool.hpp"
#include "engine/engine.hpp"
#include "engine/reduce.hpp"

namespace talvek {

namespace reduce_ref {
void sum_bf16(const uint16_t* const* inputs, std::size_t n_inputs, uint16_t* out, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    float s = 0.0f;
    for (std::size_t k = 0; k < n_inputs; ++k) s = s + bf16_to_f32(inputs[k][i]);
    out[i] = f32_to_bf16(s);
  }
}
}  // namespace reduce_ref

void Engine::reduce_sum_bf16(std::span<const uintptr_t> input_ptrs, uintptr_t output_ptr, uint64_t n) {
  if (input_ptrs.empty()) return;
  auto* out = reinterpret_cast<uint16_t*>(output_ptr);
  if (input_ptrs.size() == 1) {
    std::memmove(out, reinterpret_cast<const void*>(input_ptrs[0]), n * 2);
    return;
  }
  std::vector<const uint16_t*> inputs(input_ptrs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) inputs[k] = reinterpret_cast<const uint16_t*>(input_ptrs[k]);
  const std::size_t blocks = n / 8;
  const bool simd = has_avx2_fma();
  // Blocks of 8 spread over the pool in chunks; each block reads all of its
  // inputs before writing, so the output may alias an input.
  pool::parallel_for_chunks(0, blocks, 1024, [&](std::size_t lo, std::size_t hi) {
    if (simd)
      reduce_avx2::sum_bf16_blocks(inputs.data(), inputs.size(), out, lo, hi);
    else
      reduce_ref::sum_bf16(inputs.data(), inputs.size(), out, lo * 8, hi * 8);
  });
  reduce_ref::sum_bf16(inputs.data(), inputs.size(), out, blocks * 8, n);
}

}  // namespace talvek
