// The two cache files in <model_dir>/.talvek_cache: the CPU cache (experts in
// the transposed CPU layout) and the Marlin cache (experts in the GPU tile
// layout). Each is built by one process at a time under its lock file
// (weights/build_lock.hpp), both from one pass over the shards when both are
// missing (weights/cache_build.hpp), written to a temporary name and renamed
// into place; a file in place is never modified, and readers validate magic,
// version, dimensions, config hash, shared-expert count and exact size before
// reading any data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "weights/build_lock.hpp"
#include "weights/quantize.hpp"
#include "weights/store.hpp"

namespace talvek {

struct CacheSidecar;

inline constexpr const char* kCacheDirName = ".talvek_cache";

// Which layers of a cache file a load reads, and what the file must match:
// the model's config, its MoE layer count, the group size, the config hash,
// the INT4 quantizer (INT8 caches are absmax whatever is asked for) and, for
// the CPU and Marlin caches, the width.
struct CacheRead {
  std::string path;
  const ModelConfig& config;
  uint64_t group_size = 0;
  uint64_t total_layers = 0;
  uint64_t config_hash = 0;
  uint64_t first_layer = 0, layer_count = 0;
  unsigned bits = 4;
  ProgressHook progress = {};
  Quantizer quantizer = Quantizer::Absmax;
  // The file's sidecar, when it has one (weights/cache_sidecar.hpp): the
  // layers read are checked against it.
  const CacheSidecar* sidecar = nullptr;
};

// What a build keeps for the load that asked for it: the CPU experts of
// layers [start, start + count), so that the load need not read them back
// from the new file (the Marlin experts are read from their file on demand).
struct BuiltExperts {
  uint64_t start = 0, count = 0;
  std::optional<LoadedExperts> cpu;
};


// What a cache build is asked for: the model, the group size asked for (the
// build may adjust it), the file the loader looks up, the width, and with
// `cpu_bits` (Marlin builds) the CPU cache of that width in the same pass
// when it is missing and nobody else builds it. `invalid`: cache files the
// caller found invalid (replaced, never taken as finished). `keep`: when this
// process builds, the experts of keep's layer range, in memory. `quantizer`:
// the rule of every INT4 cache the build writes (file names follow it).
struct CacheBuild {
  std::string model_dir;
  const ModelConfig& config;
  uint64_t config_hash = 0;
  uint64_t requested_group_size = 128;
  uint64_t total_layers = 0;
  std::string target_path;
  unsigned bits = 4;
  unsigned cpu_bits = 0;
  std::vector<FileId> invalid = {};
  ProgressHook progress = {};
  BuiltExperts* keep = nullptr;
  Quantizer quantizer = Quantizer::Absmax;
};

// ------------------------------------------------------------------ CPU cache

// "experts_cpu_int{bits}_g{gs}.bin", "experts_cpu_int4_g{gs}_mse.bin" for
// least-squares INT4.
std::string cache_path_cpu(const std::string& cache_dir, unsigned bits, uint64_t group_size,
                           Quantizer quantizer = Quantizer::Absmax);
// Byte sizes of w13 packed, w13 scales, w2 packed, w2 scales.
std::array<uint64_t, 4> cpu_expert_byte_sizes(uint64_t hidden, uint64_t inter, uint64_t group_size, unsigned bits);
std::array<uint64_t, 4> cpu_expert_byte_sizes_mixed(uint64_t hidden, uint64_t inter, uint64_t group_size,
                                                    unsigned w13_bits, unsigned w2_bits);
uint64_t expected_cpu_cache_size(const ModelConfig& cfg, uint64_t group_size, unsigned bits, uint64_t layers,
                                 bool has_shared, uint64_t shared_inter);
// Copies one record at `offset` (advanced past it) into a new expert.
UnifiedExpertWeights read_unified_expert_cpu(const unsigned char* data, uint64_t& offset, uint64_t hidden,
                                             uint64_t inter, uint64_t group_size, unsigned bits);
UnifiedExpertWeights read_unified_expert_cpu_mixed(const unsigned char* data, uint64_t& offset, uint64_t hidden,
                                                   uint64_t inter, uint64_t group_size, unsigned w13_bits,
                                                   unsigned w2_bits);

// The layers [first_layer, first_layer + layer_count) of a CPU cache file,
// packed for the store.
Result<std::vector<ExpertLayer>> load_cpu_cache(const CacheRead& read);

// Builds the CPU cache for all MoE layers towards the target path (through
// the temporary file); returns the effective group size.
Result<uint64_t> streaming_build_cpu_cache(const CacheBuild& build);
// The same under the cache's build lock: one process builds, the others wait
// for the file. Returns the group size of the cache that now exists (the
// file may have been renamed to it, as the build does).
Result<uint64_t> build_cpu_cache_locked(const CacheBuild& build);

// --------------------------------------------------------------- Marlin cache

// "experts_marlin_g{gs}.bin", "experts_marlin_8b_g{gs}.bin",
// "experts_marlin_g{gs}_mse.bin" for least-squares INT4.
std::string cache_path_marlin(const std::string& cache_dir, uint64_t group_size, unsigned bits,
                              Quantizer quantizer = Quantizer::Absmax);
std::array<uint64_t, 4> marlin_expert_byte_sizes(uint64_t hidden, uint64_t inter, uint64_t group_size, unsigned bits);
uint64_t expected_marlin_cache_size(const ModelConfig& cfg, uint64_t group_size, uint64_t layers, bool has_shared,
                                    uint64_t shared_inter, unsigned bits);
// Removes a cache file found damaged while it is in use (with its sidecar),
// if its name still names that file, so that the next load rebuilds it.
void discard_damaged_cache(const ReadOnlyFile& file);
// The Marlin experts of layers [first_layer, first_layer + layer_count) of a
// Marlin cache file, checked as every cache is and then kept open (nothing is
// copied: the exports read the file; with a sidecar, each layer is checked on
// its first export).
Result<MarlinExperts> open_marlin_cache(const CacheRead& read);
// Builds the Marlin cache (and the CPU cache of build.cpu_bits alongside)
// unless another process is building it; returns the group size of the cache
// that now exists.
Result<uint64_t> build_marlin_cache_locked(const CacheBuild& build);


}  // namespace talvek
