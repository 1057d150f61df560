// The CPU cache of a model whose CPU experts come from a GGUF file: every
// expert dequantized from its GGML blocks, rounded to BF16, quantized again
// with the group size in effect and fused into the CPU layout. The widths are
// chosen from the GGUF types, separately for w13 and w2 (one file may hold
// INT4 w13 and INT8 w2), and recorded in the header; the name holds only the
// group size ("experts_gguf_avx2_g{gs}.bin").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "formats/gguf.hpp"
#include "weights/build_lock.hpp"
#include "weights/store.hpp"

namespace talvek {

std::string cache_path_gguf_avx2(const std::string& model_dir, uint64_t group_size);

// The expert naming of a GGUF file: one merged tensor per layer and
// projection ("blk.{L}.ffn_gate_exps.weight") or one per expert
// ("blk.{L}.ffn_gate.{E}.weight").
bool gguf_merged_experts(const GgufFile& f);
// Tensor names of layer L's projections (0 gate, 1 up, 2 down); `expert` is
// ignored for the merged naming.
std::string gguf_expert_tensor(bool merged, uint64_t layer, uint64_t expert, int proj);

// The widths of a file (logs the choice, with a warning per inexact type).
GgufWidths choose_gguf_widths(const GgufFile& f, const ModelConfig& cfg, uint64_t moe_layers);

uint64_t expected_gguf_cpu_cache_size(const ModelConfig& cfg, uint64_t group_size, unsigned w13_bits, unsigned w2_bits,
                                      uint64_t layers, uint64_t shared_count, uint64_t shared_inter);

// The build of WeightStore::streaming_build_cpu_cache_from_gguf under the cache's build lock (one builder; the others wait for the
// file). `invalid`: a file found invalid, replaced rather than taken as done.
Result<void> build_gguf_cpu_cache_locked(const std::string& gguf_path, const ModelConfig& cfg, uint64_t group_size,
                                         uint64_t moe_layers, const std::string& cache_path, uint64_t config_hash,
                                         const std::vector<FileId>& invalid, const ProgressHook& progress = {});

}  // namespace talvek
