#include <cstring>

#include "core/pool.hpp"
#include "engine/engine.hpp"
#include "kernels/reduce.hpp"

namespace talvek {

ApiResult<void> Engine::check_reduce_addresses(std::span<const uint16_t* const> inputs, const uint16_t* out,
                                               uint64_t n) {
  const auto bytes = checked_product({n, 2});
  if (!bytes) return value_error(fmt::format("num_elements {} too large: the buffer size cannot be represented", n));
  if (inputs.empty()) return {};  // nothing is read or written
  if (auto c = check_address(out, "output_ptr", *bytes); !c) return c;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (auto c = check_address(inputs[i], fmt::format("input_ptrs[{}]", i), *bytes); !c) return c;
  return {};
}

void Engine::reduce_sum_bf16(std::span<const uint16_t* const> inputs, uint16_t* out, uint64_t n) {
  if (inputs.empty()) return;
  if (inputs.size() == 1) {
    std::memmove(out, inputs[0], n * 2);
    return;
  }
  // Blocks of 8 spread over the pool in chunks; each element reads all of its
  // inputs before it is written, so the output may alias an input.
  const std::size_t blocks = n / 8;
  pool::parallel_for_chunks(0, blocks, 1024, [&](std::size_t lo, std::size_t hi) {
    sum_bf16(inputs.data(), inputs.size(), out, lo * 8, hi * 8);
  });
  sum_bf16(inputs.data(), inputs.size(), out, blocks * 8, n);
}

}  // namespace talvek
