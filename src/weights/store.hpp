// The weight store: every expert of one loaded model, and the operations
// that fill it (the HuggingFace load, the cache files, the GGUF load).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "formats/gguf.hpp"
#include "weights/build_lock.hpp"

namespace talvek {

// What a build keeps for the load that asked for it: the experts of layers
// [start, start + count) of each cache it wrote, so that the load need not
// read them back from the new files.
struct BuiltExperts {
  uint64_t start = 0, count = 0;
  std::optional<LoadedExperts> cpu, marlin;
};

// The CPU widths of a GGUF-derived cache: w13 and w2 may differ.
struct GgufWidths {
  unsigned w13 = 4, w2 = 4;
};

// The experts of MoE layers [start, start + count) of a GGUF-derived cache,
// and the widths its header records.
struct GgufCpuCache {
  LoadedExperts experts;
  unsigned w13_bits = 4, w2_bits = 4;
};

// One expert of a GGUF file kept as its raw GGML blocks (the native form):
// owned copies, nothing refers to the file after the load. gate and up hold
// intermediate rows of hidden values, down hidden rows of intermediate
// values, each row as whole blocks exactly as stored in the file.
struct GgufExpertWeights {
  AVec<uint8_t> gate_data, up_data, down_data;
  uint64_t intermediate_size = 0;
  uint64_t hidden_size = 0;
  GgmlType gate_up_type = GgmlType::F32;  // gate and up share it
  GgmlType down_type = GgmlType::F32;
};

// All experts of one loaded model. Index 0 of every per-layer list is the
// first loaded MoE layer. Filled once by a load, then only read (NUMA
// migration moves the pages of the CPU arrays before any forward call).
struct WeightStore {
  std::vector<ExpertLayer> experts_cpu;
  std::vector<UnifiedExpertWeights> shared_experts_cpu;
  std::vector<ExpertLayer> experts_gpu;
  std::vector<UnifiedExpertWeights> shared_experts_gpu;
  // Native GGUF experts (empty unless a GGUF file was loaded in native form).
  std::vector<std::vector<GgufExpertWeights>> experts_gguf;
  std::vector<GgufExpertWeights> shared_experts_gguf;
  ModelConfig config;
  uint64_t group_size = 128;
  uint8_t cpu_num_bits = 4;
  uint8_t gpu_num_bits = 4;

  // Fills a store from a HuggingFace model directory, building the caches
  // when needed (weights/load_hf.cpp). `progress` hears about builds and loads.
  static Result<WeightStore> load_from_hf(const std::string& model_dir, uint64_t group_size,
                                          std::optional<uint64_t> max_layers, std::optional<uint64_t> start_layer,
                                          unsigned cpu_bits, unsigned gpu_bits, const ProgressHook& progress = {});
  // Layers [start_layer, start_layer + num_layers) of a CPU cache file.
  static Result<LoadedExperts> load_cpu_cache(const std::string& path, const ModelConfig& cfg, uint64_t group_size,
                                              uint64_t total_layers, uint64_t config_hash, uint64_t start_layer,
                                              uint64_t num_layers, unsigned bits, const ProgressHook& progress = {});
  // The same for a Marlin cache file.
  static Result<LoadedExperts> load_marlin_cache(const std::string& path, const ModelConfig& cfg,
                                                 uint64_t group_size, uint64_t total_layers, uint64_t config_hash,
                                                 uint64_t start_layer, uint64_t num_layers, unsigned bits,
                                                 const ProgressHook& progress = {});
  // Builds the Marlin cache unless another process is building it; returns
  // the group size of the cache that now exists. With `cpu_bits` (4 or 8),
  // the CPU cache of that width is built in the same pass when it is missing
  // and no other process is building it. `invalid`: cache files the caller
  // found invalid (replaced, never taken as finished). `keep`: when this
  // process builds, the experts of keep's layer range, in memory.
  static Result<uint64_t> build_marlin_cache_locked(const std::string& model_dir, const ModelConfig& cfg,
                                                    uint64_t requested_group_size, uint64_t total_layers,
                                                    const std::string& target_path, uint64_t config_hash,
                                                    unsigned bits, unsigned cpu_bits = 0,
                                                    const std::vector<FileId>& invalid = {},
                                                    const ProgressHook& progress = {}, BuiltExperts* keep = nullptr);
  // ---- GGUF (weights/gguf_cache.cpp, weights/load_gguf.cpp)
  // One expert from its f32 matrices (gate and up inter x hidden, down
  // hidden x inter, row-major): rounded to BF16, quantized at each half's
  // width, fused into the CPU layout.
  static UnifiedExpertWeights gguf_expert_from_f32(std::span<const float> gate, std::span<const float> up,
                                                   std::span<const float> down, uint64_t inter, uint64_t hidden,
                                                   uint64_t group_size, unsigned w13_bits, unsigned w2_bits);
  // The GGUF-derived CPU cache for all MoE layers (model layer
  // first_k_dense_replace + i), through its temporary name; the widths.
  static Result<GgufWidths> streaming_build_cpu_cache_from_gguf(const std::string& gguf_path, const ModelConfig& cfg,
                                                                uint64_t group_size, uint64_t moe_layers,
                                                                const std::string& cache_path, uint64_t config_hash,
                                                                const ProgressHook& progress = {});
  static Result<GgufCpuCache> load_gguf_cpu_cache(const std::string& path, const ModelConfig& cfg, uint64_t group_size,
                                                  uint64_t moe_layers, uint64_t config_hash, uint64_t start,
                                                  uint64_t count, const ProgressHook& progress = {});
  // A store whose CPU experts come from a GGUF file (through the
  // GGUF-derived cache, or as raw blocks with `gguf_native`), beside the
  // Marlin experts of the model's safetensors.
  static Result<WeightStore> load_from_gguf(const std::string& model_dir, const std::string& gguf_path,
                                            uint64_t group_size, std::optional<uint64_t> max_layers,
                                            std::optional<uint64_t> start_layer, unsigned cpu_bits, unsigned gpu_bits,
                                            bool gguf_native, const ProgressHook& progress = {});

  // Group size to look the Marlin cache up by (MXFP4 and pre-quantized models).
  static std::optional<uint64_t> detect_group_size_hint(const std::string& model_dir, const ModelConfig& cfg);

  // Length of the first non-empty per-layer list (native GGUF, CPU, Marlin).
  uint64_t num_moe_layers() const {
    if (!experts_gguf.empty()) return experts_gguf.size();
    if (!experts_cpu.empty()) return experts_cpu.size();
    return experts_gpu.size();
  }
};

}  // namespace talvek
