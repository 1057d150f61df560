// The loads that fill a WeightStore: from a HuggingFace model directory (the
// CPU and Marlin caches, found or built), or with the CPU experts from a GGUF
// file (through the GGUF-derived cache, or as raw blocks), beside the Marlin
// experts of the model's safetensors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/progress.hpp"
#include "weights/quantize.hpp"
#include "weights/store.hpp"

namespace talvek {

struct LoadRequest {
  std::string model_dir;
  uint64_t group_size = 128;
  std::optional<uint64_t> max_layers, start_layer;
  unsigned cpu_bits = 4, gpu_bits = 4;
  std::optional<std::string> gguf_path;  // the CPU experts from this GGUF file
  bool gguf_native = false;               // kept as raw GGML blocks
  ProgressHook progress = {};              // builds and loads report to it; false stops the load
  Quantizer quantizer = Quantizer::Absmax;  // of the INT4 caches built and looked up
  bool marlin = true;                       // false: the Marlin experts are neither built nor loaded
  std::string cache_dir;                    // where the caches are; empty: <model_dir>/.talvek_cache
  // The directory the caches of this request live in.
  std::string caches() const;
};

// Why a store holds no Marlin experts when the load was asked not to build them.
inline constexpr const char* kMarlinOff = "the model was loaded with marlin=False (load it with marlin=True to export them)";

// Builds the caches when needed, then loads the requested layers.
Result<WeightStore> load_from_hf(const LoadRequest& request);
// The same with the CPU experts from request.gguf_path.
Result<WeightStore> load_from_gguf(const LoadRequest& request);

// The expert biases of clamped-SwiGLU models, attached to every loaded layer
// that has them (store layer l holds model layer first_k_dense_replace +
// start_layer + l). Problems with the index or a tensor cost that layer its
// biases (warnings), except for a model type whose experts always have them
// (GPT-OSS): computing without them would be silently wrong, so the load
// fails naming the layer. A model without a clamp whose index holds experts in
// GPT-OSS's layout (MXFP4 gate_up blocks or expert biases) is refused: its
// activation cannot be told from config.json.
Result<void> attach_biases(WeightStore& store, const std::string& model_dir, uint64_t start_layer);

}  // namespace talvek
