/*
 * Names, sizes, opens and builds the Marlin expert cache. cache_path_marlin names a file from its
 * group size, bits and quantizer. marlin_expert_byte_sizes and expected_marlin_cache_size give the
 * byte layout a file must have. open_marlin_cache checks an existing file's header, size and
 * optional sidecar against the config, then returns the offsets that exports read from the open
 * file. build_marlin_cache_locked runs one shard pass under a build lock, may add the CPU cache to
 * the same pass, and renames the result when the effective group size differs from the requested
 * one.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/checksum.hpp"
#include "core/log.hpp"
#include "core/timing.hpp"
#include "core/mmap.hpp"
#include "core/pool.hpp"
#include "platform/syscheck.hpp"
#include "weights/build_lock.hpp"
#include "weights/cache_build.hpp"
#include "weights/cache_io.hpp"
#include "weights/cache_sidecar.hpp"
#include "weights/caches.hpp"
#include "weights/marlin.hpp"

namespace talvek {

namespace fs = std::filesystem;

std::string cache_path_marlin(const std::string& cache_dir, uint64_t gs, unsigned bits, Quantizer q) {
  // quantizer_for_bits maps any INT8 request to absmax, so both quantizers produce the same INT8
  // file name.
  const std::string suffix = quantizer_suffix(quantizer_for_bits(q, bits));
  // For example, bits 4 and gs 128 give "experts_marlin_g128" plus the suffix plus ".bin", while
  // bits 8 give "experts_marlin_8b_g128" plus the suffix plus ".bin".
  const std::string name = bits == 4 ? fmt::format("experts_marlin_g{}{}.bin", gs, suffix)
                                     : fmt::format("experts_marlin_{}b_g{}{}.bin", bits, gs, suffix);
  return (fs::path(cache_dir) / name).string();
}

// The shared record's down projection follows the same padding rule as the
// routed ones (it is what the conversion produces), so that every file we
// write passes this size check.
std::array<uint64_t, 4> marlin_expert_byte_sizes(uint64_t h, uint64_t x, uint64_t gs, unsigned bits) {
  // p is the number of input positions per 32-bit word: 8 nibbles for INT4, 4 bytes for INT8.
  const uint64_t p = bits == 4 ? 8 : 4;
  const uint64_t nw2 = marlin_w2_padded_n(h, x);
  // The four sizes are w13 words, w13 BF16 scales, w2 words and w2 scales; w2's output width is
  // padded. For h 2048, x 768, gs 128, INT4: 1572864, 49152, 786432 and 24576 bytes.
  return {4 * (h / p) * 2 * x, 2 * (h / gs) * 2 * x, 4 * (x / p) * nw2, 2 * (x / gs) * nw2};
}

uint64_t expected_marlin_cache_size(const ModelConfig& cfg, uint64_t gs, uint64_t layers, bool has_shared,
                                    uint64_t shared_inter, unsigned bits) {
  // The sums are taken in u128 so that the layers x experts x record product cannot wrap.
  const u128 r = record_bytes(marlin_expert_byte_sizes(cfg.hidden_size, cfg.moe_intermediate_size, gs, bits));
  u128 total = u128(kCacheHeaderSize) + u128(layers) * cfg.n_routed_experts * r;
  if (has_shared) total += u128(layers) * record_bytes(marlin_expert_byte_sizes(cfg.hidden_size, shared_inter, gs, bits));
  // The value saturates instead of truncating, so an overflowing layout fails the size check
  // instead of matching a wrapped number.
  return total > u128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(total);
}

Result<MarlinExperts> open_marlin_cache(const CacheRead& r) {
  const ModelConfig& cfg = r.config;
  const std::string& path = r.path;
  const uint64_t gs = r.group_size, start = r.first_layer, num_layers = r.layer_count;
  const unsigned bits = r.bits;
  // Opened first, and held to the file the checks below map: the exports must
  // read the file that was checked, not one renamed into its place since.
  auto file = ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error());
  // open_cache is given the kind, version, config, layer total, group size, config hash and
  // quantizer to check against the header.
  auto opened = open_cache(path, CacheFileKind{"Marlin cache", "Marlin", kMarlinCacheVersion}, cfg, r.total_layers, gs,
                           r.config_hash, quantizer_for_bits(r.quantizer, bits));
  if (!opened) return std::unexpected(opened.error());
  // The path is checked again after open_cache maps it, so the mapped file and the held one are
  // the same.
  if (!file->same_file_as(path)) return failf("Marlin cache {} was replaced while it was opened", path);
  const uint64_t size = opened->file.size();
  const CacheHeader& h = opened->header;
  // The tail field holds the shared count with the quantizer byte at kQuantizerShift; the mask
  // clears that byte.
  const uint64_t num_shared = h.tail & ~(uint64_t{0xFF} << kQuantizerShift);
  if (num_shared != cfg.n_shared_experts)
    return failf("Shared expert count mismatch: cache={}, config={}", num_shared, cfg.n_shared_experts);
  const uint64_t file_layers = h.num_layers;
  // The range is written as a subtraction so start + num_layers cannot overflow; the first test
  // keeps the subtraction from underflowing.
  if (start > file_layers || num_layers > file_layers - start)
    return failf("Range [{}, {}) exceeds total MoE layers {}", start, start + num_layers, file_layers);
  const uint64_t I = cfg.moe_intermediate_size, H = cfg.hidden_size, E = cfg.n_routed_experts;
  // All shared experts of a layer are fused into one record of width num_shared x I; for example,
  // 2 shared experts with I 1408 give 2816.
  const uint64_t S = num_shared * I;
  // The size covers every layer in the file, not just the requested range.
  const uint64_t expected = expected_marlin_cache_size(cfg, gs, file_layers, num_shared > 0, S, bits);
  if (size != expected) return failf("Marlin cache size mismatch: expected {} bytes, got {}", expected, size);
  MarlinExperts m;
  m.file = std::make_shared<const ReadOnlyFile>(std::move(*file));
  m.layers = num_layers;
  m.experts = E;
  m.first_layer = start;
  m.sizes = marlin_expert_byte_sizes(H, I, gs, bits);
  m.record = static_cast<uint64_t>(record_bytes(m.sizes));
  m.routed_base = kCacheHeaderSize;
  // Shared records follow the routed records of every file layer, one per layer.
  m.shared_base = kCacheHeaderSize + file_layers * E * m.record;
  if (num_shared > 0) {
    m.shared_sizes = marlin_expert_byte_sizes(H, S, gs, bits);
    m.shared_record = static_cast<uint64_t>(record_bytes(m.shared_sizes));
  }
  if (const CacheSidecar* sc = r.sidecar) {
    // Held to this very file; its layers are checked as the exports read them.
    const bool same = sc->cache_bytes == size && crc32c(0, std::span(opened->file.data(), kCacheHeaderSize)) == sc->header;
    // Its per-layer tables must have exactly the shape this file's records have.
    const bool fits = sc->routed.records_per_layer == E && sc->routed.record_bytes == m.record &&
                      sc->routed.layers.size() == file_layers &&
                      (num_shared == 0 ? sc->shared.layers.empty()
                                       : sc->shared.records_per_layer == 1 && sc->shared.record_bytes == m.shared_record &&
                                             sc->shared.layers.size() == file_layers);
    if (!same || !fits) return failf("The sidecar of {} does not describe this file", path);
    m.checks = std::make_shared<MarlinChecks>(sc->routed.layers, sc->shared.layers);
  }
  // The mapping from open_cache is only needed for the checks, because exports read through `file`
  // on demand.
  opened->file.advise_all(MappedFile::Advice::DontNeed);
  log::debug(log::kWeights, "Marlin cache {}: layers [{}-{}) of {}, {} experts (+ {} shared), read on demand", path,
            start, start + num_layers, file_layers, E, num_shared > 0 ? num_layers : 0);
  return m;
}

// Removes the sidecar first, then the cache file.
void discard_damaged_cache(const ReadOnlyFile& file) {
  // Only the file that was checked: one a rebuild has renamed into its place
  // since is another file.
  if (!file.same_file_as(file.path())) return;
  std::error_code ec;
  fs::remove(sidecar_path(file.path()), ec);
  fs::remove(file.path(), ec);
  if (ec) log::warn(log::kWeights, "Could not remove the damaged cache {}: {}", file.path(), ec.message());
}

Result<uint64_t> build_marlin_cache_locked(const CacheBuild& req) {
  const std::string& model_dir = req.model_dir;
  const std::string cache_dir = fs::path(req.target_path).parent_path().string();
  const ModelConfig& cfg = req.config;
  const uint64_t requested = req.requested_group_size;
  const unsigned bits = req.bits, cpu_bits = req.cpu_bits;
  const std::string& target = req.target_path;
  LockedBuild b;
  b.invalid = req.invalid;
  b.target = target;
  b.name = "Marlin";
  b.what = fmt::format("Marlin INT{}", bits);
  b.layers = req.total_layers;
  b.requested_group_size = requested;
  b.progress = req.progress;
  // Any fresh file at the requested size or at 32, 64 or 128 counts as ready; the first such size
  // found is returned.
  b.ready = [&]() -> std::optional<uint64_t> {
    for (uint64_t g : {requested, uint64_t{32}, uint64_t{64}, uint64_t{128}})
      if (fresh_file(cache_path_marlin(cache_dir, g, bits, req.quantizer), req.invalid)) return g;
    return std::nullopt;
  };
  b.build = [&](BuildLock&) -> Result<uint64_t> {
    auto pass =
        ShardPass::open(model_dir, cfg, requested, req.total_layers, {CacheKind::Marlin, bits, target}, req.quantizer);
    if (!pass) return std::unexpected(pass.error());
    // The pass may settle on a group size other than the requested one.
    const uint64_t group_size = pass->group_size();
    // The CPU cache from the same read of the shards, when it is missing too
    // and nobody else is building it (pre-quantized checkpoints have INT4
    // codes only: an INT8 CPU cache is refused on its own path).
    std::optional<BuildLock> cpu_lock;
    const std::string cpu_path = cache_path_cpu(cache_dir, cpu_bits, group_size, req.quantizer);
    std::error_code ec;
    // The CPU cache is added only when CPU bits are set and its file is absent.
    if (cpu_bits != 0 && !fs::exists(cpu_path, ec) &&
        !(pass->kind() == CheckpointKind::Prequant && cpu_bits != 4)) {
      auto l = BuildLock::try_acquire(with_extension(cpu_path, ".bin.lock"));
      // The lock result holds without being acquired: if its holder is stale, the lock is removed
      // and acquired once more.
      if (l && !*l && probe_lock(with_extension(cpu_path, ".bin.lock")).holder == Holder::Stale) {
        remove_stale_lock(with_extension(cpu_path, ".bin.lock"));
        l = BuildLock::try_acquire(with_extension(cpu_path, ".bin.lock"));
      }
      // The CPU output is added only under an acquired lock; the lock is held until the pass has
      // written it.
      if (l && *l) {
        if (auto r = pass->add({CacheKind::Cpu, cpu_bits, cpu_path}); !r) return std::unexpected(r.error());
        cpu_lock = std::move(**l);
      }
    }
    if (auto r = pass->run(req.config_hash, req.progress, req.keep); !r) return std::unexpected(r.error());
    if (cpu_lock) cpu_lock->release("CPU");
    // target carries the requested group size, so the files are renamed to match the effective
    // one.
    const std::string final_path = cache_path_marlin(cache_dir, group_size, bits, req.quantizer);
    if (final_path != target) {
      rename_cache_files(target, final_path, ec);
      if (ec) return failf("Failed to rename cache: {}", ec.message());
      log::debug(log::kWeights, "Renamed Marlin cache to {} (effective gs={})", final_path, group_size);
    }
    return group_size;
  };
  return run_locked_build(b);
}

}  // namespace talvek
