// Pieces shared by the two cache files and their streaming builds: the 64-byte
// header, the buffered writer, the shard set of a model's MoE layers and the
// effective group size of a build.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/heap.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/mmap.hpp"
#include "core/pool.hpp"
#include "core/progress.hpp"
#include "core/records.hpp"
#include "weights/expert_layer.hpp"
#include "weights/expert_loading.hpp"
#include "weights/quantize.hpp"

namespace talvek {

inline constexpr uint32_t kCacheMagic = 0x564C4154;  // "TALV" little-endian
inline constexpr uint32_t kCpuCacheVersion = 4;
inline constexpr uint32_t kMarlinCacheVersion = 3;
inline constexpr uint32_t kGgufCpuCacheVersion = 5;
inline constexpr std::size_t kCacheHeaderSize = 64;

// Record sizes with 128-bit sums: a hostile header cannot wrap a size check
// around.
using u128 = unsigned __int128;
inline u128 record_bytes(const std::array<uint64_t, 4>& s) { return u128(s[0]) + s[1] + s[2] + s[3]; }

// Copies `bytes` bytes at data + offset into dst (offset advanced past them).
template <class T>
void copy_array(AVec<T>& dst, const unsigned char* data, uint64_t& offset, uint64_t bytes) {
  dst.resize(bytes / sizeof(T));
  std::memcpy(dst.data(), data + offset, bytes);
  offset += bytes;
}

struct CacheHeader {
  uint32_t magic = kCacheMagic;
  uint32_t version = 0;
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t num_experts = 0;
  uint64_t num_layers = 0;
  uint64_t group_size = 0;
  uint64_t config_hash = 0;
  // CPU: num_shared (u32) | num_bits (u32) << 32; Marlin: num_shared (u64);
  // GGUF CPU: num_shared (48 bits) | w13_bits << 48 | w2_bits << 56. In all
  // three, bits 40 .. 47 (header byte 61) hold the INT4 quantizer.
  uint64_t tail = 0;

  std::array<unsigned char, kCacheHeaderSize> encode() const;
  static CacheHeader decode(const unsigned char* p);
};

// Output through a 4 MiB buffer. Where the file system allows it the file is
// written with direct I/O: cache files are written once and read once later,
// and going around the page cache keeps them from evicting the shards a build
// reads (and here writes several times faster than page-cache writeback).
// Elsewhere (tmpfs, for one) it falls back to ordinary writes.
class BufferedWriter {
 public:
  static Result<BufferedWriter> create(const std::string& path);  // truncates
  BufferedWriter(BufferedWriter&&) noexcept;
  BufferedWriter& operator=(BufferedWriter&&) noexcept;
  ~BufferedWriter();

  Result<void> write(const void* data, std::size_t len);
  // Hands the buffered bytes to the file (with direct I/O: all whole blocks).
  Result<void> flush();
  // Flushes; with ordinary writes also starts the writeback of everything
  // written since the last checkpoint and waits for the range started two
  // checkpoints ago, so dirty pages stay bounded and flow to disk while the
  // build goes on instead of piling up until the kernel throttles the writer.
  Result<void> checkpoint();
  // Writes the rest and closes; with `durable`, waits until the data is on
  // disk first (before a rename makes the file visible under its final name).
  Result<void> close(bool durable = false);
  uint64_t bytes_written() const { return written_; }
  bool direct() const { return direct_; }

 private:
  BufferedWriter() = default;
  Result<void> write_out(std::size_t len);
  void release();
  int fd_ = -1;
  bool direct_ = false;
  unsigned char* buf_ = nullptr;  // kWriteBuffer bytes, aligned for direct I/O
  std::size_t used_ = 0;
  uint64_t written_ = 0;
  uint64_t marks_[2] = {0, 0};  // ends of the last two checkpoints
};

// Which rule quantized a cache's INT4 matrices is part of its identity, in
// three places: the file name ("_mse" before ".bin"; absmax names are the
// plain ones), header byte 61 (0 absmax, 1 mse; within the CPU header's
// num_bits field, the Marlin header's shared count, the GGUF CPU header's
// unused count bytes), and the recorded hash, which for a least-squares cache
// is the config hash folded with the rule's name, so that a reader that knows
// nothing of byte 61 rejects the file as well. Absmax caches keep the bytes
// they always had. INT8 caches are absmax whatever was asked for
// (quantizer_for_bits).
inline constexpr unsigned kQuantizerShift = 40;
inline uint64_t quantizer_tail(Quantizer q) { return static_cast<uint64_t>(q) << kQuantizerShift; }
inline unsigned tail_quantizer(uint64_t tail) { return static_cast<unsigned>((tail >> kQuantizerShift) & 0xFF); }
uint64_t cache_hash(uint64_t config_hash, Quantizer q);
// "experts_cpu_int4_g128" + "_mse" + ".bin".
std::string quantizer_suffix(Quantizer q);

// What tells the kinds of cache file apart when one is opened: the name in
// its error texts ("CPU cache"), the tag of its version text ("CPU") and
// the version it must carry.
struct CacheFileKind {
  const char* name;
  const char* tag;
  uint32_t version;
};
// Maps a cache file and checks its header: size, magic, version, the model's
// dimensions and group size, the quantizer (header byte 61), the hash (given
// as the config hash: the quantizer is folded in here). Every failure is the
// kind's own text ("Bad magic in CPU cache", ...).
struct OpenedCache {
  MappedFile file;
  CacheHeader header;
};
Result<OpenedCache> open_cache(const std::string& path, const CacheFileKind& kind, const ModelConfig& cfg,
                               uint64_t total_layers, uint64_t group_size, uint64_t config_hash, Quantizer quantizer);

Result<void> write_vec_u32(BufferedWriter& w, std::span<const uint32_t> v);
Result<void> write_vec_u16(BufferedWriter& w, std::span<const uint16_t> v);
// The four arrays of an expert record in order.
Result<void> write_expert_record(BufferedWriter& w, const UnifiedExpertWeights& e);

// path with the extension "bin" replaced (".bin" -> ".bin.tmp" / ".bin.lock").
std::string with_extension(const std::string& path, const std::string& ext);

enum class CheckpointKind { Bf16, Prequant, Mxfp4 };

// A model's shards that hold MoE-layer tensors, opened, plus the index and the
// expert prefix.
struct ModelShards {
  SafetensorsIndex index;
  ShardMap shards;
  std::string prefix;
  ExpertNaming naming;  // of the routed experts' BF16 projections (prefix included)
  std::string model_dir;

  // Fails naming the first shard cut short while it was being read.
  Result<void> check_intact() const;
  // Drops this process's mapping of every tensor of decoder layer `layer`
  // (the pages stay in the page cache).
  void evict_layer(uint64_t layer) const;
  void evict_all() const;
  // Read-ahead of a layer's expert tensors (the specified advice and log line).
  void prefetch_layer(uint64_t layer, CheckpointKind kind, uint64_t experts) const;
  // Reads every tensor of decoder layer `layer` and maps its pages (blocks
  // until done; run off the computing threads).
  void populate_layer(uint64_t layer) const;
};

struct ShardTexts {
  const char* opening;  // "Opening {}/{} ..." with selected and distinct counts
};
Result<ModelShards> open_moe_shards(const std::string& model_dir, const ModelConfig& cfg, uint64_t moe_layers,
                                    const ShardTexts& texts);

// The rule that turns a requested group size into one that divides the
// model's smaller dimension: halve while it does not, down to 32 (32 is taken
// without a test); 32 or less is kept as asked.
uint64_t adjust_group_size(uint64_t requested, uint64_t hidden, uint64_t inter);

// Returns the text of the first expert or shared-expert tensor whose shape
// differs from what config.json implies, or of a dimension that the group
// size (and, for Marlin, the tile size) cannot divide.
Result<void> validate_checkpoint(const ModelShards& ms, const ModelConfig& cfg, uint64_t moe_layers, CheckpointKind kind,
                                 uint64_t group_size, bool marlin, unsigned bits);

// Loads experts [e0, e1) of one decoder layer in the checkpoint's encoding,
// quantized once per width asked for (pre-quantized checkpoints give INT4),
// in parallel over the experts.
Result<std::vector<QuantizedExpert>> load_layer_experts(const ModelShards& ms, const ModelConfig& cfg, uint64_t layer,
                                                        CheckpointKind kind, uint64_t group_size, Widths widths,
                                                        uint64_t e0, uint64_t e1);

// Reads layers [start, start + count) of a cache body: E routed records of
// `rec` bytes per layer from `routed_base`, then (when srec > 0) one shared
// record of `srec` bytes per layer from `shared_base`. `read(offset, shared)`
// copies one record. Experts of a layer are copied in parallel: the copies
// are independent and first-touch page faults of the new arrays dominate a
// warm load. Returns the experts and the offset after the last record read,
// or kCancelled when the progress hook stops it.
template <class Read>
Result<std::pair<LoadedExperts, uint64_t>> read_cache_records(const MappedFile& file, uint64_t routed_base,
                                                              uint64_t rec, uint64_t experts, uint64_t shared_base,
                                                              uint64_t srec, uint64_t start, uint64_t count,
                                                              std::string_view progress_name, std::string_view what,
                                                              const ProgressHook& progress, Read read) {
  // Map the pages of exactly the records to read in one go: much cheaper
  // than one fault per few pages, and a partial load touches nothing else.
  file.advise(MappedFile::Advice::PopulateRead, routed_base + start * experts * rec, count * experts * rec);
  if (srec > 0) file.advise(MappedFile::Advice::PopulateRead, shared_base + start * srec, count * srec);
  const uint64_t total = count * (experts * rec + srec);
  if (!progress.report({"load", what, 0, count, 0, total})) return fail(kCancelled);
  LoadedExperts out;
  out.layers.resize(count);
  uint64_t offset = routed_base + start * experts * rec;
  for (uint64_t l = 0; l < count; ++l) {
    out.layers[l].resize(experts);
    const uint64_t base = offset;
    pool::parallel_for(0, experts, [&](std::size_t e) { out.layers[l][e] = read(base + e * rec, false); });
    offset = base + experts * rec;
    if ((l + 1) % 10 == 0 || l + 1 == count)
      log::debug(log::kWeights, "  {} cache loaded: {}/{} layers ({:.1f} GB)", progress_name, l + 1, count,
                static_cast<double>(offset) / 1e9);
    if (!progress.report({"load", what, l + 1, count, (l + 1) * experts * rec, total})) return fail(kCancelled);
  }
  if (srec > 0) {
    offset = shared_base + start * srec;
    for (uint64_t l = 0; l < count; ++l, offset += srec) out.shared.push_back(read(offset, true));
    if (!progress.report({"load", what, count, count, total, total})) return fail(kCancelled);
  }
  return std::pair{std::move(out), offset};
}

// Reads layers [start, start + count) of a cache body of CPU-layout records
// (laid out as for read_cache_records) into the store's packed layers, each
// record repacked straight from the mapped file: `stored(offset, shared)`
// describes the record at `offset`. The shared record of a layer goes into
// its layer. Returns the layers and the offset after the last routed record,
// or kCancelled when the progress hook stops it.
template <class Stored>
Result<std::pair<std::vector<ExpertLayer>, uint64_t>> read_cache_layers(
    const MappedFile& file, uint64_t routed_base, uint64_t rec, uint64_t experts, uint64_t shared_base, uint64_t srec,
    uint64_t start, uint64_t count, std::string_view progress_name, std::string_view what,
    const ProgressHook& progress, Stored stored) {
  file.advise(MappedFile::Advice::PopulateRead, routed_base + start * experts * rec, count * experts * rec);
  if (srec > 0) file.advise(MappedFile::Advice::PopulateRead, shared_base + start * srec, count * srec);
  const uint64_t total = count * (experts * rec + srec);
  if (!progress.report({"load", what, 0, count, 0, total})) return fail(kCancelled);
  std::vector<ExpertLayer> out;
  out.reserve(count);
  uint64_t offset = routed_base + start * experts * rec;
  for (uint64_t l = 0; l < count; ++l) {
    const uint64_t base = offset;
    std::optional<StoredExpert> shared;
    if (srec > 0) shared = stored(shared_base + (start + l) * srec, true);
    out.push_back(pack_layer(experts, [&](std::size_t e) { return stored(base + e * rec, false); }, shared));
    if (auto r = file.check_intact("Cache file"); !r) return std::unexpected(r.error());
    offset = base + experts * rec;
    if ((l + 1) % 10 == 0 || l + 1 == count)
      log::debug(log::kWeights, "  {} cache loaded: {}/{} layers ({:.1f} GB)", progress_name, l + 1, count,
                static_cast<double>(offset) / 1e9);
    if (!progress.report({"load", what, l + 1, count, (l + 1) * (experts * rec + srec), total}))
      return fail(kCancelled);
  }
  return std::pair{std::move(out), offset};
}

// The record of a CPU-layout expert at data + offset (w13 packed, w13
// scales, w2 packed, w2 scales), as the packing reads it.
StoredExpert stored_cpu_record(const unsigned char* data, uint64_t offset, uint64_t hidden, uint64_t inter,
                               uint64_t group_size, unsigned w13_bits, unsigned w2_bits);

// Pool size for cache builds: one thread per physical core (logical CPUs over
// the hardware threads of CPU 0's core).
std::size_t physical_core_count();
// CPUs named by a sysfs CPU list such as "0", "0,56" or "0-1,56-57" (at least 1).
std::size_t cpu_list_count(std::string_view list);

}  // namespace talvek
