// The sidecar beside each cache file ("experts_cpu_int4_g128.bin.check"): what
// the cache's own bytes cannot say about it. The cache files stay byte for
// byte what they always were; the sidecar holds
//
//   - a checksum per layer of each section (the routed experts' records of a
//     layer, the layer's shared record), so that a damaged cache is found
//     while it is read and rebuilt (core/checksum.hpp: CRC-32C per 64 KiB
//     block, per record, per layer);
//   - the cache's size and a checksum of its header, which tie the sidecar to
//     the file it was written for;
//   - the identity of the files it was built from: each safetensors shard
//     that holds MoE layers (or the GGUF file of a GGUF-derived cache). In a
//     HuggingFace hub snapshot a shard is a symlink to ../../blobs/<hash>, and
//     the blob's name says all; every shard also gets its size, a checksum of
//     its header and one of eight pages spread over it, read with pread: a
//     few reads per shard, so checking a 100 GB model costs milliseconds.
//
// The builder writes it under the cache's build lock, renamed into place
// before the cache itself. A cache found without one (built before sidecars
// existed) gets one on its next load, under the same lock. The sidecar is
// JSON, read only as a regular file of bounded size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/mmap.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"

namespace talvek {

// "<dir>/experts_cpu_int4_g128.bin" -> "<dir>/experts_cpu_int4_g128.bin.check".
std::string sidecar_path(const std::string& cache_path);

// The body of a cache file after its 64-byte header: `experts` records of
// `record` bytes per layer for `layers` layers, then (when shared_record is
// not 0) one shared record of `shared_record` bytes per layer.
struct CacheLayout {
  uint64_t layers = 0, experts = 0, record = 0, shared_record = 0;
  uint64_t routed_offset(uint64_t layer) const;
  uint64_t shared_offset(uint64_t layer) const;
  uint64_t file_bytes() const;
};

// The checksums of one section, one per layer.
struct SectionSums {
  uint64_t record_bytes = 0;
  uint64_t records_per_layer = 0;
  std::vector<uint32_t> layers;
};

// Who a source file is. `blob`: the hub blob its symlink names, if any.
struct SourceIdentity {
  std::string name;
  std::string blob;
  uint64_t bytes = 0;
  uint32_t head = 0;   // CRC-32C of its header (safetensors: length and JSON; GGUF: up to the data)
  uint32_t pages = 0;  // CRC-32C of eight pages spread over it
  bool operator==(const SourceIdentity&) const = default;
};

struct CacheSidecar {
  uint64_t cache_bytes = 0;
  uint32_t header = 0;  // CRC-32C of the cache's 64-byte header
  SectionSums routed, shared;
  std::vector<SourceIdentity> sources;
  std::string cache_path;  // not stored: the file it was read for, for messages
};

// The layouts of the three caches (all MoE layers of the file).
CacheLayout cpu_cache_layout(const ModelConfig& cfg, uint64_t group_size, unsigned bits, uint64_t layers);
CacheLayout marlin_cache_layout(const ModelConfig& cfg, uint64_t group_size, unsigned bits, uint64_t layers);
CacheLayout gguf_cache_layout(const ModelConfig& cfg, uint64_t group_size, unsigned w13_bits, unsigned w2_bits,
                              uint64_t layers);

// A layer's checksum from its records' values, in order.
uint32_t layer_checksum(std::span<const uint32_t> record_values);
// The value of one expert's record as a cache file holds it (its four arrays
// in order), from the arrays in memory.
uint32_t expert_record_checksum(const UnifiedExpertWeights& e);

// Renames a cache and its sidecar (the sidecar first, so that whoever finds
// the cache under its new name finds its sidecar there too).
void rename_cache_files(const std::string& from, const std::string& to, std::error_code& ec);

// Checks one layer's records (routed, or its shared record) against the
// sidecar: `bytes` are exactly the section's bytes of that file layer.
// "Checksum mismatch in layer {} of {} ({}): the cache is damaged".
Result<void> verify_layer(const CacheSidecar& sidecar, bool shared, uint64_t layer, std::span<const uint8_t> bytes);

// Checks layers [first, first + count) of a mapped cache (both sections)
// against its sidecar, the file's size and header first. Nothing to check
// without a sidecar. The records of a layer are checked in parallel.
Result<void> verify_cache_layers(const CacheSidecar* sidecar, const MappedFile& file, uint64_t first, uint64_t count);

// Written to a temporary name and renamed over `sidecar_path(cache_path)`.
Result<void> write_sidecar(const std::string& cache_path, const CacheSidecar& sidecar);
// The sidecar of a cache; nothing when there is none. An unreadable or
// malformed one is an error (the cache is then rebuilt).
Result<std::optional<CacheSidecar>> read_sidecar(const std::string& cache_path);

// The sidecar of an existing cache file, its checksums computed from the
// file (kCancelled when the hook stops it).
Result<CacheSidecar> sidecar_of_file(const std::string& cache_path, const CacheLayout& layout,
                                     std::vector<SourceIdentity> sources, const ProgressHook& progress);

// The identity of one file, read with pread (never mapped): `head_bytes` of
// its start (0: its safetensors header) and eight pages; `blob` when it is a
// symlink into a hub cache's blobs/ directory.
Result<SourceIdentity> identify_source(const std::string& path, const std::string& name, uint64_t head_bytes = 0);

// The files one load's caches are built from, checked against the caches'
// sidecars. One per load: its identity is computed once, and shards deleted
// after the build are warned about once.
class CacheSources {
 public:
  // The safetensors shards that hold MoE layers [0, moe_layers) by the
  // model's index (the shards a build reads).
  static CacheSources shards(std::string model_dir, const ModelConfig& cfg, uint64_t moe_layers);
  // A GGUF file whose header ends at `data_offset`.
  static CacheSources gguf(std::string path, uint64_t data_offset);

  // The sources' identity now, for a sidecar being written.
  Result<std::vector<SourceIdentity>> identify();

  // The sidecar of `cache_path` when its sources are the files it was built
  // from; nothing when the cache has no sidecar; an error naming the first
  // source that changed ("shard X changed since the cache was built: ...")
  // or a sidecar that cannot be read. Sources that are gone (a cache kept
  // without its model) leave nothing to compare: one warning per load, and
  // the cache is used.
  Result<std::optional<CacheSidecar>> check(const std::string& cache_path);

  // A cache loaded without a sidecar gets one, computed from the file under
  // its build lock (left for a later load when another process holds the
  // lock). Failures are warnings.
  void add_missing_sidecar(const std::string& cache_path, const CacheLayout& layout, const ProgressHook& progress);

 private:
  struct Entry {
    std::string name, path;
  };
  std::string dir_;
  bool gguf_ = false;
  uint64_t head_bytes_ = 0;
  std::optional<std::vector<Entry>> listed_;  // by the index now (shards) or the path (GGUF)
  std::string list_error_;
  std::optional<std::vector<SourceIdentity>> identity_;
  bool warned_gone_ = false;
};

}  // namespace talvek
