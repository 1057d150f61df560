// The CPU cache of a model whose CPU experts come from a GGUF file: every
// expert dequantized from its GGML blocks, rounded to BF16, quantized again
// with the group size in effect and fused into the CPU layout. The widths are
// chosen from the GGUF types, separately for w13 and w2 (one file may hold
// INT4 w13 and INT8 w2), and recorded in the header; the name holds only the
// group size ("experts_gguf_avx2_g{gs}.bin"), and "..._mse.bin" for a load
// that asks for the least-squares quantizer (the INT4 halves take it; the
// name is fixed before the file's types are known), which the header and
// hash record as well.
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
#include "weights/caches.hpp"
#include "weights/store.hpp"

namespace talvek {

// The CPU widths of a GGUF-derived cache: w13 and w2 may differ.
struct GgufWidths {
  unsigned w13 = 4, w2 = 4;
};

// The experts of MoE layers [start, start + count) of a GGUF-derived cache,
// and the widths its header records.
struct GgufCpuCache {
  std::vector<ExpertLayer> layers;
  unsigned w13_bits = 4, w2_bits = 4;
};


std::string cache_path_gguf_avx2(const std::string& cache_dir, uint64_t group_size,
                                 Quantizer quantizer = Quantizer::Absmax);

// The expert naming of a GGUF file: one merged tensor per layer and
// projection ("blk.{L}.ffn_gate_exps.weight") or one per expert
// ("blk.{L}.ffn_gate.{E}.weight").
bool gguf_merged_experts(const GgufFile& f);
// Tensor names of layer L's projections (0 gate, 1 up, 2 down); `expert` is
// ignored for the merged naming.
std::string gguf_expert_tensor(bool merged, uint64_t layer, uint64_t expert, int proj);

// The expert tensors of MoE layers [first, first + count) (model layer
// first_k_dense_replace + l) against config.json: every one present with the
// dimensions it implies, rows of whole blocks, an offset on the file's
// alignment, its type's byte size filling its place in the file (so a type
// id that does not match the data is caught), and a type with a decoder. The
// first problem, naming the tensor, the expected and the found shape or the
// type. The shared experts are checked where a layer has them; tensors that
// are no experts are not looked at (a file may mix any types there).
Result<void> check_gguf_expert_tensors(const GgufFile& f, const ModelConfig& cfg, uint64_t first, uint64_t count);

// The widths of a file (logs the choice, with a warning per inexact type).
GgufWidths choose_gguf_widths(const GgufFile& f, const ModelConfig& cfg, uint64_t moe_layers);

uint64_t expected_gguf_cpu_cache_size(const ModelConfig& cfg, uint64_t group_size, unsigned w13_bits, unsigned w2_bits,
                                      uint64_t layers, uint64_t shared_count, uint64_t shared_inter);

// One expert from its f32 matrices (gate and up inter x hidden, down
// hidden x inter, row-major): rounded to BF16, quantized at each half's
// width, fused into the CPU layout.
UnifiedExpertWeights gguf_expert_from_f32(std::span<const float> gate, std::span<const float> up,
                                          std::span<const float> down, uint64_t inter, uint64_t hidden,
                                          uint64_t group_size, unsigned w13_bits, unsigned w2_bits,
                                          Quantizer quantizer = Quantizer::Absmax);

// One expert's three projections (gate, up, down) as views of GGML blocks.
struct GgufExpertBlocks {
  std::span<const uint8_t> data[3];
  GgmlType type[3];
};
// Its three matrices as the GGUF-derived cache quantizes them (before the
// CPU layout): decoded, rounded to BF16, quantized at each half's width.
Result<ExpertWeights> gguf_expert_quantized(const GgufExpertBlocks& blocks, uint64_t inter, uint64_t hidden,
                                            uint64_t group_size, GgufWidths widths,
                                            Quantizer quantizer = Quantizer::Absmax);

// A build of the GGUF-derived CPU cache for all MoE layers (model layer
// first_k_dense_replace + i). `invalid`: a file found invalid, replaced
// rather than taken as done.
struct GgufCacheBuild {
  std::string gguf_path;
  const ModelConfig& config;
  uint64_t group_size = 128;
  uint64_t moe_layers = 0;
  std::string cache_path;
  uint64_t config_hash = 0;
  std::vector<FileId> invalid = {};
  ProgressHook progress = {};
  Quantizer quantizer = Quantizer::Absmax;  // of the INT4 halves
};
// Through the cache's temporary name; the widths.
Result<GgufWidths> streaming_build_cpu_cache_from_gguf(const GgufCacheBuild& build);
// The same under the cache's build lock (one builder; the others wait for
// the file).
Result<void> build_gguf_cpu_cache_locked(const GgufCacheBuild& build);
// The experts of the requested layers of a GGUF-derived cache, and the
// widths its header records (read.bits is not used).
Result<GgufCpuCache> load_gguf_cpu_cache(const CacheRead& read);

}  // namespace talvek
