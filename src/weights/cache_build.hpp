// The streaming build of the CPU and the Marlin cache from a model's
// safetensors shards. One pass reads each layer's experts once, quantizes
// them once per width, and writes every cache being built from the same
// codes: the files are the same bytes as single-cache builds. Reading the
// next layer, quantizing and converting the current one and writing the
// previous one overlap (a reader thread maps the next layer's pages, a writer
// thread appends records and keeps the written data flowing to disk).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "weights/cache_io.hpp"
#include "weights/caches.hpp"
#include "weights/store.hpp"

namespace talvek {

enum class CacheKind { Cpu, Marlin };

struct BuildTarget {
  CacheKind kind;
  unsigned bits;
  std::string path;  // final name; written as ".bin.tmp" and renamed when complete
};

class ShardPass {
 public:
  // Opens the shards of all MoE layers, classifies the checkpoint and fixes
  // the effective group size, with `first`'s log lines; checks the shapes
  // for it before anything is written. Every INT4 target of the pass is
  // quantized by `quantizer` (one set of codes for all of them).
  static Result<ShardPass> open(const std::string& model_dir, const ModelConfig& cfg, uint64_t requested_group_size,
                                uint64_t moe_layers, const BuildTarget& first,
                                Quantizer quantizer = Quantizer::Absmax);
  uint64_t group_size() const { return group_size_; }
  CheckpointKind kind() const { return kind_; }
  // One more cache for the same pass (its start and classification lines and
  // its shape checks).
  Result<void> add(const BuildTarget& t);
  // Builds every target. On failure (or when the progress hook stops it) no
  // final file is written and the temporary files are removed. With `keep`,
  // the experts of its layer range stay in memory for the caller.
  Result<void> run(uint64_t config_hash, const ProgressHook& progress, BuiltExperts* keep = nullptr);

 private:
  ShardPass() = default;
  Result<void> classify_log(const BuildTarget& t) const;
  std::string model_dir_;
  ModelConfig cfg_;
  ModelShards shards_;
  CheckpointKind kind_ = CheckpointKind::Bf16;
  uint64_t requested_ = 0, group_size_ = 0, layers_ = 0;
  Quantizer quantizer_ = Quantizer::Absmax;
  std::vector<BuildTarget> targets_;
};

}  // namespace talvek
