// The weight store: every expert of one loaded model. It holds data only; the
// loads that fill it are in weights/load.hpp, the cache files in
// weights/caches.hpp and weights/gguf_cache.hpp, the packing of a layer in
// weights/expert_layer.hpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/config.hpp"
#include "core/heap.hpp"
#include "core/mmap.hpp"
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

// The Marlin experts of a load: the Marlin cache file itself, kept open and
// read by the exports (so that every process that loads the model shares its
// pages through the page cache and none holds a copy), and where each
// expert's four arrays lie in it: record r of layer l at routed_base +
// ((first_layer + l) x experts + r) x record, the shared expert of layer l at
// shared_base + (first_layer + l) x shared_record; each record holds w13
// packed, w13 scales, w2 packed, w2 scales (sizes, shared_sizes).
//
// With the cache's sidecar, `checks` holds its checksums per layer: each layer
// is checked the first time an export reads it, from the bytes that export
// reads anyway.
struct MarlinChecks {
  std::vector<uint32_t> routed, shared;  // per file layer
  // Per file layer: 0 not checked yet, 1 found whole, 2 found damaged.
  std::unique_ptr<std::atomic<uint8_t>[]> routed_state, shared_state;
  MarlinChecks(std::vector<uint32_t> r, std::vector<uint32_t> s)
      : routed(std::move(r)),
        shared(std::move(s)),
        routed_state(std::make_unique<std::atomic<uint8_t>[]>(routed.size())),
        shared_state(std::make_unique<std::atomic<uint8_t>[]>(shared.size())) {}
};

struct MarlinExperts {
  std::shared_ptr<const ReadOnlyFile> file = nullptr;
  std::shared_ptr<MarlinChecks> checks = nullptr;  // none: a cache without sidecar
  uint64_t layers = 0, experts = 0, first_layer = 0;
  uint64_t routed_base = 0, record = 0, shared_base = 0, shared_record = 0;
  std::array<uint64_t, 4> sizes{}, shared_sizes{};

  bool has_shared() const { return shared_record > 0; }
  uint64_t offset_of(uint64_t layer, uint64_t expert) const {
    return routed_base + ((first_layer + layer) * experts + expert) * record;
  }
  uint64_t shared_offset_of(uint64_t layer) const { return shared_base + (first_layer + layer) * shared_record; }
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
  std::optional<MarlinExperts> experts_gpu;  // none: no GPU prefill
  std::string no_marlin_reason;              // why experts_gpu is empty, when it was asked to be
  ModelConfig config;
  uint64_t group_size = 128;
  uint8_t cpu_num_bits = 4;
  uint8_t gpu_num_bits = 4;

  // The loaded MoE layers (of the CPU experts, else of the Marlin ones).
  uint64_t num_moe_layers() const {
    return !experts_cpu.empty() ? experts_cpu.size() : experts_gpu ? experts_gpu->layers : 0;
  }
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
