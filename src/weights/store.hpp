// The weight store: every expert of one loaded model. It holds data only; the
// loads that fill it are in weights/load.hpp, the cache files in
// weights/caches.hpp and weights/gguf_cache.hpp.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "core/records.hpp"
#include "kernels/ggml_types.hpp"

namespace talvek {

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

  // Length of the first non-empty per-layer list (native GGUF, CPU, Marlin).
  uint64_t num_moe_layers() const {
    if (!experts_gguf.empty()) return experts_gguf.size();
    if (!experts_cpu.empty()) return experts_cpu.size();
    return experts_gpu.size();
  }
};

}  // namespace talvek
