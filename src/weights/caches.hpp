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
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "weights/store.hpp"

namespace talvek {

inline constexpr const char* kCacheDirName = ".talvek_cache";

// ------------------------------------------------------------------ CPU cache

std::string cache_path_cpu(const std::string& model_dir, unsigned bits, uint64_t group_size);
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

// Builds the CPU cache for all MoE layers towards lookup_path (through the
// temporary file); returns the effective group size.
Result<uint64_t> streaming_build_cpu_cache(const std::string& model_dir, const ModelConfig& cfg, uint64_t config_hash,
                                           uint64_t requested_group_size, unsigned bits,
                                           const std::string& lookup_path, const ProgressHook& progress = {},
                                           BuiltExperts* keep = nullptr);
// The same under the cache's build lock: one process builds, the others wait
// for the file. Returns the group size of the cache that now exists (the
// file may have been renamed to it, as the build does).
Result<uint64_t> build_cpu_cache_locked(const std::string& model_dir, const ModelConfig& cfg, uint64_t config_hash,
                                        uint64_t requested_group_size, unsigned bits, const std::string& lookup_path,
                                        uint64_t total_layers, const std::vector<FileId>& invalid = {},
                                        const ProgressHook& progress = {}, BuiltExperts* keep = nullptr);

// --------------------------------------------------------------- Marlin cache

std::string cache_path_marlin(const std::string& model_dir, uint64_t group_size, unsigned bits);
std::array<uint64_t, 4> marlin_expert_byte_sizes(uint64_t hidden, uint64_t inter, uint64_t group_size, unsigned bits);
uint64_t expected_marlin_cache_size(const ModelConfig& cfg, uint64_t group_size, uint64_t layers, bool has_shared,
                                    uint64_t shared_inter, unsigned bits);
UnifiedExpertWeights read_marlin_expert(const unsigned char* data, uint64_t& offset, uint64_t hidden, uint64_t inter,
                                        uint64_t group_size, unsigned bits);


}  // namespace talvek
