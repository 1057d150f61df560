// The fuzz build runs the portable code paths: no CPU features, so the
// software conversions are the ones exercised (and no ISA-flagged file is
// needed).
#include <cstddef>
#include <cstdint>

#include "core/cpu_features.hpp"

namespace talvek {
const CpuFeatures& cpu_features() {
  static const CpuFeatures none{};
  return none;
}
namespace f16c_avx2 {
void f16_to_f32_array(const uint8_t*, float*, std::size_t) {}
}  // namespace f16c_avx2
}  // namespace talvek
