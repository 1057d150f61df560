// Conversion of an expert's three quantized matrices into the fused CPU
// layout (w13: gate and up, input dimension outermost; w2: down), each half
// at its matrices' width.
#pragma once

#include "core/records.hpp"

namespace talvek {

// From three INT4 matrices; gate's group size is used for all three.
UnifiedExpertWeights cpu_layout_int4(const ExpertWeights& expert);
// From three INT8 matrices.
UnifiedExpertWeights cpu_layout_int8(const ExpertWeights& expert);
// Each half at its own matrices' width (gate and up share one): INT4 w13
// with INT8 w2 or the reverse, for experts taken from GGUF.
UnifiedExpertWeights cpu_layout_mixed(const ExpertWeights& expert);

}  // namespace talvek
