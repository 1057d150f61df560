// How far each form a model can be loaded in lies from its BF16 experts. For
// a few MoE layers: the relative RMS error of the dequantized expert weights,
// and the error of the layer output (the weighted sum of the selected routed
// experts, computed by the engine's own layer forward) against an f64
// reference of the BF16 experts, over random hidden states and random top-k
// choices. The forms: INT4 by either quantizer and INT8 at the group size a
// load would use, and with a GGUF file its native blocks and the
// GGUF-derived CPU cache (by either quantizer when a half is INT4). Nothing is
// written to the model directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace talvek {

struct FidelityRequest {
  std::string model_dir;
  std::vector<uint64_t> layers;  // MoE layer indices; empty: the first, middle and last
  uint64_t tokens = 256;         // random hidden states per layer
  uint64_t seed = 0;
  uint64_t group_size = 128;     // as asked of a load (adjusted the same way)
  std::optional<std::string> gguf_path;
};

struct FidelityForm {
  std::string name;        // "INT4 absmax", "INT4 mse", "INT8", "GGUF Q4_K/Q6_K", "GGUF→CPU INT4/INT8 mse"
  double bits_per_weight = 0;
  double weight_err2 = 0;  // sum over every expert weight of the layers of (w - dequantized)^2
  double weight_ref2 = 0;  // sum of w^2
  // Per token of every layer, in layer order: |y - y_ref|^2 and |y_ref|^2.
  std::vector<double> token_err2, token_ref2;
};

struct FidelityReport {
  uint64_t group_size = 0;
  uint64_t top_k = 0;
  std::vector<uint64_t> layers;
  std::vector<FidelityForm> forms;
};

// A layer out of range or no tokens: a value error; files that cannot be
// measured (no BF16 experts, a GGUF file that does not match config.json):
// a runtime error with the loaders' text.
ApiResult<FidelityReport> measure_fidelity(const FidelityRequest& request);

}  // namespace talvek
