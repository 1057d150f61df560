// The fuzz build runs the portable code paths: no CPU features, so the
// software conversions are the ones exercised (and no ISA-flagged file is
// needed); the GGUF reader's type table names integer-kernel tables (one-token
// and batched) that have no rows here.
#include <cstddef>
#include <cstdint>

#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "kernels/f16.hpp"
#include "kernels/ggml_types.hpp"

namespace talvek {
const CpuFeatures& cpu_features() {
  static const CpuFeatures none{};
  return none;
}
FeatureSet detected_features() { return {}; }
FeatureSet active_features() { return {}; }
void no_vector_level() { internal_error("AVX2 + FMA required"); }
namespace avx2 {
void f16_to_f32_array(const uint8_t*, float*, std::size_t) {}
}  // namespace avx2
const KernelTable<GgmlMatvecFn> kGgufMatvecQ8_0("gguf_matvec.q8_0", {});
const KernelTable<GgmlMatvecFn> kGgufMatvecQ4_0("gguf_matvec.q4_0", {});
const KernelTable<GgmlMatvecFn> kGgufMatvecQ4_K("gguf_matvec.q4_k", {});
const KernelTable<GgmlMatmulFn> kGgufMatmulQ8_0("gguf_matmul.q8_0", {});
const KernelTable<GgmlMatmulFn> kGgufMatmulQ4_0("gguf_matmul.q4_0", {});
const KernelTable<GgmlMatmulFn> kGgufMatmulQ4_K("gguf_matmul.q4_k", {});
}  // namespace talvek
