// The two matrices of a CPU-layout expert as the kernels take them: w13 (k =
// hidden, n = 2 x intermediate, gate columns first) and w2 (k =
// intermediate, n = hidden), each at its own width.
#pragma once

#include "core/errors.hpp"
#include "core/records.hpp"
#include "kernels/views.hpp"

namespace talvek {

namespace detail {
inline QBits bits_of(uint8_t bits, const char* what) {
  const auto b = qbits_of(bits);
  if (!b) internal_error(fmt::format("Unsupported {}: {}", what, bits));
  return *b;
}
}  // namespace detail

inline QMatrix w13_matrix(const UnifiedExpertWeights& e) {
  return {e.w13_packed, e.w13_scales, detail::bits_of(e.num_bits, "num_bits"), e.hidden_size,
          2 * e.intermediate_size, e.group_size};
}

inline QMatrix w2_matrix(const UnifiedExpertWeights& e) {
  return {e.w2_packed, e.w2_scales, detail::bits_of(e.w2_bits, "w2_bits"), e.intermediate_size, e.hidden_size,
          e.group_size};
}

}  // namespace talvek
