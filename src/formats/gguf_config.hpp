// A model's MoE configuration from the metadata of its GGUF file, for a GGUF
// file loaded without the model's config.json. The keys are the format's
// `{arch}.*` hyperparameters of the architectures whose experts Talvek runs;
// the values go through ModelConfig::from_json, so they meet the same bounds
// as a config.json would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "formats/gguf.hpp"

namespace talvek {

struct GgufModelConfig {
  ModelConfig config;
  // FNV-1a of `source`: the caches built from this configuration record it
  // where config.json's hash would be.
  uint64_t hash = 0;
  // The configuration as read, one canonical JSON text (architecture, the
  // ModelConfig values and the routing flags below).
  std::string source;
  std::string arch;
  // Routing flags the file states (the host's router uses them; the experts
  // do not): top-k weights renormalized, and the gating function.
  std::optional<bool> norm_topk_prob;
  std::optional<std::string> gating;
};

// The architectures (general.architecture) whose configuration is read from
// the metadata.
const std::vector<std::string_view>& gguf_config_architectures();

// The configuration of `f`, whose path `path` names in messages. Fails naming
// the file and the key: an architecture not listed, a required key missing or
// of the wrong type, or values ModelConfig refuses.
Result<GgufModelConfig> model_config_from_gguf(const GgufFile& f, const std::string& path);

}  // namespace talvek
