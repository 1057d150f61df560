// The weight store: every expert of one loaded model. It holds data only; the
// loads that fill it are in weights/load.hpp, the cache files in
// weights/caches.hpp and weights/gguf_cache.hpp, the packing of a layer in
// weights/expert_layer.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/config.hpp"
#include "core/heap.hpp"
#include "core/records.hpp"
#include "kernels/weight_forms.hpp"

namespace talvek {

// One expert as the CPU computes it: w13 (gate rows, then up rows: 2 x
// intermediate outputs of hidden inputs) and w2 (hidden outputs of
// intermediate inputs), each a packed matrix of its form (the CPU layout's
// INT4 or INT8, or a GGML type held natively), and the expert biases of
// models that have them.
struct Expert {
  PackedMatrix w13, w2;
  uint64_t hidden_size = 0, intermediate_size = 0;
  std::optional<std::vector<float>> gate_bias, up_bias, down_bias;
};

// One MoE layer's CPU experts, indexed by id, and its shared expert when the
// model has one (all shared experts of a layer fused into one), their
// matrices in one block of memory, each expert starting on a page of its
// own (so that NUMA placement can move it).
struct ExpertLayer {
  PageBlock memory;
  std::vector<Expert> experts;
  std::optional<Expert> shared;
  std::size_t size() const { return experts.size(); }
  bool empty() const { return experts.empty(); }
};

// All experts of one loaded model. Index 0 of every per-layer list is the
// first loaded MoE layer. Filled once by a load, then only read (NUMA
// migration moves the pages of the CPU experts before any forward call).
struct WeightStore {
  WeightStore() = default;
  WeightStore(WeightStore&&) = default;
  WeightStore& operator=(WeightStore&&) = default;
  WeightStore(const WeightStore&) = delete;  // the experts' memory has one owner
  WeightStore& operator=(const WeightStore&) = delete;

  std::vector<ExpertLayer> experts_cpu;  // the CPU experts, in whatever form
  std::vector<RecordLayer> experts_gpu;  // Marlin layout
  std::vector<UnifiedExpertWeights> shared_experts_gpu;
  ModelConfig config;
  uint64_t group_size = 128;
  uint8_t cpu_num_bits = 4;
  uint8_t gpu_num_bits = 4;

  // Length of the first non-empty per-layer list (CPU, Marlin).
  uint64_t num_moe_layers() const { return !experts_cpu.empty() ? experts_cpu.size() : experts_gpu.size(); }
  // Whether the CPU experts are GGML blocks held natively.
  bool native_gguf() const {
    return !experts_cpu.empty() && !experts_cpu[0].empty() && experts_cpu[0].experts[0].w13.form->ggml.has_value();
  }
  // Whether every loaded layer has its shared expert.
  bool has_shared() const {
    if (experts_cpu.empty()) return false;
    for (const ExpertLayer& l : experts_cpu)
      if (!l.shared) return false;
    return true;
  }
};

}  // namespace talvek
