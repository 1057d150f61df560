/*
 * Names, sizes, reads and builds the CPU expert cache. Loading opens the file through open_cache,
 * then checks the header tail (shared-expert count and bit width), the requested layer range and
 * the exact file size before any record is touched. read_cache_layers then walks the records, and
 * stored_cpu_record turns each one into a StoredExpert view into the mapping. Building goes
 * through a ShardPass over the shards. build_cpu_cache_locked wraps that build in
 * run_locked_build: it probes for a finished file at several group sizes and renames a new file to
 * the name of its effective group size.
 */
#include <chrono>
#include <cstring>
#include <filesystem>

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

namespace talvek {

namespace fs = std::filesystem;

// The suffix comes from quantizer_for_bits(q, bits), not from q alone, so the same quantizer can
// yield different names at different widths.
std::string cache_path_cpu(const std::string& cache_dir, unsigned bits, uint64_t gs, Quantizer q) {
  return (fs::path(cache_dir) /
          fmt::format("experts_cpu_int{}_g{}{}.bin", bits, gs, quantizer_suffix(quantizer_for_bits(q, bits))))
      .string();
}

std::array<uint64_t, 4> cpu_expert_byte_sizes_mixed(uint64_t h, uint64_t x, uint64_t gs, unsigned w13_bits,
                                                    unsigned w2_bits) {
  // Packed codes are counted in 4-byte words and scales in 2-byte values, hence the multipliers.
  // The order here is the order of a record on disk.
  return {4 * counts::w13_packed(h, x, w13_bits), 2 * counts::w13_scales(h, x, gs), 4 * counts::w2_packed(h, x, w2_bits),
          2 * counts::w2_scales(h, x, gs)};
}

std::array<uint64_t, 4> cpu_expert_byte_sizes(uint64_t h, uint64_t x, uint64_t gs, unsigned bits) {
  return cpu_expert_byte_sizes_mixed(h, x, gs, bits, bits);
}

uint64_t expected_cpu_cache_size(const ModelConfig& cfg, uint64_t gs, unsigned bits, uint64_t layers, bool has_shared,
                                 uint64_t shared_inter) {
  // Done in u128 so that layers × experts × record size cannot wrap. Several shared experts are
  // stored as one record per layer whose intermediate size is shared_inter (the loader passes
  // count × I, e.g. 2 × 1408 = 2816). An over-large total saturates to UINT64_MAX, which no real
  // file size matches.
  const u128 r = record_bytes(cpu_expert_byte_sizes(cfg.hidden_size, cfg.moe_intermediate_size, gs, bits));
  u128 total = u128(kCacheHeaderSize) + u128(layers) * cfg.n_routed_experts * r;
  if (has_shared) total += u128(layers) * record_bytes(cpu_expert_byte_sizes(cfg.hidden_size, shared_inter, gs, bits));
  return total > u128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(total);
}

UnifiedExpertWeights read_unified_expert_cpu_mixed(const unsigned char* data, uint64_t& offset, uint64_t h, uint64_t x,
                                                   uint64_t gs, unsigned w13_bits, unsigned w2_bits) {
  // offset moves past each of the four parts in turn. Unlike stored_cpu_record, the result owns
  // copies of the bytes.
  const auto sz = cpu_expert_byte_sizes_mixed(h, x, gs, w13_bits, w2_bits);
  UnifiedExpertWeights u;
  copy_array(u.w13_packed, data, offset, sz[0]);
  copy_array(u.w13_scales, data, offset, sz[1]);
  copy_array(u.w2_packed, data, offset, sz[2]);
  copy_array(u.w2_scales, data, offset, sz[3]);
  u.hidden_size = h;
  u.intermediate_size = x;
  u.group_size = gs;
  u.num_bits = static_cast<uint8_t>(w13_bits);
  u.w2_bits = static_cast<uint8_t>(w2_bits);
  return u;
}

UnifiedExpertWeights read_unified_expert_cpu(const unsigned char* data, uint64_t& offset, uint64_t h, uint64_t x,
                                             uint64_t gs, unsigned bits) {
  return read_unified_expert_cpu_mixed(data, offset, h, x, gs, bits, bits);
}

// Only builds spans into data and does not advance any offset, so the result is valid only while
// the mapping stays open. w13 is h by 2 × x because gate and up are fused in one matrix.
StoredExpert stored_cpu_record(const unsigned char* data, uint64_t offset, uint64_t h, uint64_t x, uint64_t gs,
                               unsigned w13_bits, unsigned w2_bits) {
  const auto sz = cpu_expert_byte_sizes_mixed(h, x, gs, w13_bits, w2_bits);
  const unsigned char* p = data + offset;
  const auto part = [&](int i) {
    const std::span<const uint8_t> s(p, sz[i]);
    p += sz[i];
    return s;
  };
  const auto w13_codes = part(0), w13_scales = part(1), w2_codes = part(2), w2_scales = part(3);
  return {.w13_form = cpu_form(w13_bits),
          .w13 = {w13_codes, w13_scales, h, 2 * x, gs},
          .up = {},
          .w2_form = cpu_form(w2_bits),
          .w2 = {w2_codes, w2_scales, x, h, gs},
          .hidden_size = h,
          .intermediate_size = x};
}

Result<std::vector<ExpertLayer>> load_cpu_cache(const CacheRead& r) {
  const auto t0 = Clock::now();
  const ModelConfig& cfg = r.config;
  const std::string& path = r.path;
  const uint64_t gs = r.group_size, start = r.first_layer, num_layers = r.layer_count;
  const unsigned bits = r.bits;
  auto opened = open_cache(path, CacheFileKind{"CPU cache", "CPU", kCpuCacheVersion}, cfg, r.total_layers, gs,
                           r.config_hash, quantizer_for_bits(r.quantizer, bits));
  if (!opened) return std::unexpected(opened.error());
  MappedFile& mf = opened->file;
  const unsigned char* data = mf.data();
  const uint64_t size = mf.size();
  const CacheHeader& h = opened->header;
  // The header tail packs the shared-expert count in its low 32 bits and the bit width in bits 32
  // to 39.
  const uint64_t num_shared = h.tail & 0xFFFFFFFFu;
  if (num_shared != cfg.n_shared_experts)
    return failf("Shared expert count mismatch: cache={}, config={}", num_shared, cfg.n_shared_experts);
  const unsigned file_bits = static_cast<unsigned>((h.tail >> 32) & 0xFF);
  if (file_bits != bits) return failf("CPU cache num_bits mismatch: cache=INT{}, expected INT{}", file_bits, bits);
  const uint64_t file_layers = h.num_layers;
  // Ordered so that nothing overflows: the subtraction runs only once start ≤ file_layers holds.
  // For example, with 60 layers, start 58 and count 3, 3 > 2 fails.
  if (start > file_layers || num_layers > file_layers - start)
    return failf("Range [{}, {}) exceeds total MoE layers {}", start, start + num_layers, file_layers);
  const uint64_t I = cfg.moe_intermediate_size, H = cfg.hidden_size, E = cfg.n_routed_experts;
  const uint64_t S = num_shared * I;
  // The size is checked against every layer in the file, not just the range read, so a truncated
  // file is refused even for a partial load.
  const uint64_t expected = expected_cpu_cache_size(cfg, gs, bits, file_layers, num_shared > 0, S);
  if (size != expected) return failf("CPU cache size mismatch: expected {} bytes, got {}", expected, size);

  if (start == 0 && num_layers >= file_layers)
    log::debug(log::kWeights, "Loading CPU INT{} cache: {} (all {} layers)", bits, path, file_layers);
  else
    log::debug(log::kWeights, "Loading CPU INT{} cache (partial): layers [{}-{}), {} of {} ({})", bits, start,
              start + num_layers, num_layers, file_layers, path);

  const uint64_t rec = static_cast<uint64_t>(record_bytes(cpu_expert_byte_sizes(H, I, gs, bits)));
  const uint64_t srec =
      num_shared > 0 ? static_cast<uint64_t>(record_bytes(cpu_expert_byte_sizes(H, S, gs, bits))) : 0;
  // Routed records of all layers come first, right after the header, and the shared region starts
  // after file_layers × E records, with one shared record per layer. The lambda gives shared
  // records the fused width S.
  auto layers = read_cache_layers(
      mf, kCacheHeaderSize, rec, E, kCacheHeaderSize + file_layers * E * rec, srec, start, num_layers, "CPU", "cpu",
      r.progress,
      [&](uint64_t off, bool shared) { return stored_cpu_record(data, off, H, shared ? S : I, gs, bits, bits); });
  if (!layers) return std::unexpected(layers.error());
  if (auto v = verify_cache_layers(r.sidecar, mf, start, num_layers); !v) return std::unexpected(v.error());
  auto& [out, offset] = *layers;
  // One fused shared record per layer read, not num_shared of them.
  const uint64_t shared_count = num_shared > 0 ? num_layers : 0;
  if (num_shared > 0) log::debug(log::kWeights, "  Loaded {} shared experts (CPU INT{})", shared_count, bits);
  mf.advise_all(MappedFile::Advice::DontNeed);
  log::debug(log::kWeights, "CPU INT{} cache loaded in {:.1f}s: {} layers × {} experts (+ {} shared), {:.1f} GB", bits,
            secs_since(t0), num_layers, E, shared_count, static_cast<double>(offset) / 1e9);
  return std::move(out);
}

// Always builds every MoE layer. The pass may settle on a group size other than the one requested,
// so its own value is returned.
Result<uint64_t> streaming_build_cpu_cache(const CacheBuild& b) {
  auto layers = b.config.moe_layer_count();
  if (!layers) return std::unexpected(layers.error());
  auto pass = ShardPass::open(b.model_dir, b.config, b.requested_group_size, *layers,
                              {CacheKind::Cpu, b.bits, b.target_path}, b.quantizer);
  if (!pass) return std::unexpected(pass.error());
  if (auto r = pass->run(b.config_hash, b.progress, b.keep); !r) return std::unexpected(r.error());
  return pass->group_size();
}

Result<uint64_t> build_cpu_cache_locked(const CacheBuild& req) {
  const unsigned bits = req.bits;
  const uint64_t requested = req.requested_group_size;
  const std::string cache_dir = fs::path(req.target_path).parent_path().string();
  LockedBuild b;
  b.invalid = req.invalid;
  b.target = req.target_path;
  b.name = "CPU";
  b.what = fmt::format("CPU INT{}", bits);
  b.layers = req.total_layers;
  b.requested_group_size = requested;
  b.progress = req.progress;
  // Tries the requested group size first, then 32, 64 and 128, because a finished build may sit
  // under another group size's name. req.invalid is passed so that files the caller found invalid
  // are not taken as finished.
  b.ready = [&]() -> std::optional<uint64_t> {
    for (uint64_t g : {requested, uint64_t{32}, uint64_t{64}, uint64_t{128}})
      if (fresh_file(cache_path_cpu(cache_dir, bits, g, req.quantizer), req.invalid)) return g;
    return std::nullopt;
  };
  b.build = [&](BuildLock&) -> Result<uint64_t> {
    auto group_size = streaming_build_cpu_cache(req);
    if (!group_size) return group_size;
    // Named after the effective group size, as the loader looks it up; done
    // under the lock so that waiters find the file under its final name.
    const std::string path_g = cache_path_cpu(cache_dir, bits, *group_size, req.quantizer);
    std::error_code ec;
    // A rename happens only when the effective group size changed the name and a file exists at
    // the target name.
    if (path_g != req.target_path && fs::exists(req.target_path, ec)) rename_cache_files(req.target_path, path_g, ec);
    return group_size;
  };
  // One process runs b.build under the lock, while the others wait until ready finds a file.
  return run_locked_build(b);
}

}  // namespace talvek
