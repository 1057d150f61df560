#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/log.hpp"
#include "core/mmap.hpp"
#include "core/pool.hpp"
#include "platform/syscheck.hpp"
#include "weights/cache_io.hpp"
#include "weights/caches.hpp"

namespace talvek {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Record size with 128-bit intermediate products: a hostile header cannot
// wrap the size check around.
using u128 = unsigned __int128;
u128 record_bytes(const std::array<uint64_t, 4>& s) { return u128(s[0]) + s[1] + s[2] + s[3]; }

template <class T>
void copy_array(AVec<T>& dst, const unsigned char* data, uint64_t& offset, uint64_t bytes) {
  dst.resize(bytes / sizeof(T));
  std::memcpy(dst.data(), data + offset, bytes);
  offset += bytes;
}
}  // namespace

std::string cache_path_cpu(const std::string& model_dir, unsigned bits, uint64_t gs) {
  return (fs::path(model_dir) / kCacheDirName / fmt::format("experts_cpu_int{}_g{}.bin", bits, gs)).string();
}

std::array<uint64_t, 4> cpu_expert_byte_sizes_mixed(uint64_t h, uint64_t x, uint64_t gs, unsigned w13_bits,
                                                    unsigned w2_bits) {
  return {4 * counts::w13_packed(h, x, w13_bits), 2 * counts::w13_scales(h, x, gs), 4 * counts::w2_packed(h, x, w2_bits),
          2 * counts::w2_scales(h, x, gs)};
}

std::array<uint64_t, 4> cpu_expert_byte_sizes(uint64_t h, uint64_t x, uint64_t gs, unsigned bits) {
  return cpu_expert_byte_sizes_mixed(h, x, gs, bits, bits);
}

uint64_t expected_cpu_cache_size(const ModelConfig& cfg, uint64_t gs, unsigned bits, uint64_t layers, bool has_shared,
                                 uint64_t shared_inter) {
  const u128 r = record_bytes(cpu_expert_byte_sizes(cfg.hidden_size, cfg.moe_intermediate_size, gs, bits));
  u128 total = u128(kCacheHeaderSize) + u128(layers) * cfg.n_routed_experts * r;
  if (has_shared) total += u128(layers) * record_bytes(cpu_expert_byte_sizes(cfg.hidden_size, shared_inter, gs, bits));
  return total > u128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(total);
}

UnifiedExpertWeights read_unified_expert_cpu_mixed(const unsigned char* data, uint64_t& offset, uint64_t h, uint64_t x,
                                                   uint64_t gs, unsigned w13_bits, unsigned w2_bits) {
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

Result<LoadedExperts> WeightStore::load_cpu_cache(const std::string& path, const ModelConfig& cfg, uint64_t gs,
                                                  uint64_t total_layers, uint64_t hash, uint64_t start,
                                                  uint64_t num_layers, unsigned bits) {
  const auto t0 = Clock::now();
  bool at_mmap = false;
  auto mf = MappedFile::open(path, &at_mmap);
  if (!mf) return at_mmap ? failf("Failed to mmap CPU cache: {}", mf.error()) : failf("Failed to open CPU cache: {}", mf.error());
  const unsigned char* data = mf->data();
  const uint64_t size = mf->size();
  if (size < kCacheHeaderSize) return fail("CPU cache too small for header");
  const CacheHeader h = CacheHeader::decode(data);
  if (h.magic != kCacheMagic) return fail("Bad magic in CPU cache");
  if (h.version != kCpuCacheVersion) return failf("Cache version {}, expected {} (CPU)", h.version, kCpuCacheVersion);
  if (h.hidden_size != cfg.hidden_size || h.intermediate_size != cfg.moe_intermediate_size ||
      h.num_experts != cfg.n_routed_experts || h.num_layers != total_layers || h.group_size != gs)
    return failf("CPU cache header mismatch: file has {}h/{}m/{}e/{}L/g{}, expected {}h/{}m/{}e/{}L/g{}", h.hidden_size,
                 h.intermediate_size, h.num_experts, h.num_layers, h.group_size, cfg.hidden_size,
                 cfg.moe_intermediate_size, cfg.n_routed_experts, total_layers, gs);
  if (h.config_hash != hash) return fail("Config hash mismatch in CPU cache");
  const uint64_t num_shared = h.tail & 0xFFFFFFFFu;
  if (num_shared != cfg.n_shared_experts)
    return failf("Shared expert count mismatch: cache={}, config={}", num_shared, cfg.n_shared_experts);
  const unsigned file_bits = static_cast<unsigned>((h.tail >> 32) & 0xFF);
  if (file_bits != bits) return failf("CPU cache num_bits mismatch: cache=INT{}, expected INT{}", file_bits, bits);
  const uint64_t file_layers = h.num_layers;
  if (start > file_layers || num_layers > file_layers - start)
    return failf("Range [{}, {}) exceeds total MoE layers {}", start, start + num_layers, file_layers);
  const uint64_t I = cfg.moe_intermediate_size, H = cfg.hidden_size, E = cfg.n_routed_experts;
  const uint64_t S = num_shared * I;
  const uint64_t expected = expected_cpu_cache_size(cfg, gs, bits, file_layers, num_shared > 0, S);
  if (size != expected) return failf("CPU cache size mismatch: expected {} bytes, got {}", expected, size);

  if (start == 0 && num_layers >= file_layers)
    log::info(log::kWeights, "Loading CPU INT{} cache: {} (all {} layers)", bits, path, file_layers);
  else
    log::info(log::kWeights, "Loading CPU INT{} cache (partial): layers [{}-{}), {} of {} ({})", bits, start,
              start + num_layers, num_layers, file_layers, path);

  const uint64_t rec = static_cast<uint64_t>(record_bytes(cpu_expert_byte_sizes(H, I, gs, bits)));
  const uint64_t srec =
      num_shared > 0 ? static_cast<uint64_t>(record_bytes(cpu_expert_byte_sizes(H, S, gs, bits))) : 0;
  auto [out, offset] = read_cache_records(
      *mf, kCacheHeaderSize, rec, E, kCacheHeaderSize + file_layers * E * rec, srec, start, num_layers, "CPU",
      [&](uint64_t off, bool shared) { return read_unified_expert_cpu(data, off, H, shared ? S : I, gs, bits); });
  if (num_shared > 0) log::info(log::kWeights, "  Loaded {} shared experts (CPU INT{})", out.shared.size(), bits);
  mf->advise_all(MappedFile::Advice::DontNeed);
  log::info(log::kWeights, "CPU INT{} cache loaded in {:.1f}s: {} layers × {} experts (+ {} shared), {:.1f} GB", bits,
            secs_since(t0), num_layers, E, out.shared.size(), static_cast<double>(offset) / 1e9);
  return out;
}

namespace {

struct Classification {
  CheckpointKind kind;
  uint64_t group_size;
};

}  // namespace

Result<uint64_t> streaming_build_cpu_cache(const std::string& model_dir, const ModelConfig& cfg, uint64_t hash,
                                           uint64_t requested, unsigned bits, const std::string& lookup_path) {
  const auto t0 = Clock::now();
  auto T = cfg.moe_layer_count();
  if (!T) return std::unexpected(T.error());
  log::info(log::kWeights, "Streaming build CPU INT{} cache: {} MoE layers from safetensors → {}", bits, *T, lookup_path);
  syscheck::log_memory_usage("before streaming_build_cpu_cache");

  auto ms = open_moe_shards(model_dir, cfg, *T, {"Opening {}/{} safetensors shards for CPU cache build"});
  if (!ms) return std::unexpected(ms.error());
  const auto& wm = ms->index.weight_map;

  CheckpointKind kind;
  uint64_t G = requested;
  auto adjust = [&] {
    G = adjust_group_size(requested, cfg.hidden_size, cfg.moe_intermediate_size);
    if (G != requested)
      log::info(log::kWeights, "CPU cache: adjusted group_size {} → {} (model dimensions not divisible)", requested, G);
  };
  if (is_mxfp4_checkpoint(wm)) {
    kind = CheckpointKind::Mxfp4;
    adjust();
    log::info(log::kWeights, "Detected MXFP4 experts — will dequant to BF16 then quantize to CPU INT{}", bits);
  } else if (is_prequantized_checkpoint(wm)) {
    kind = CheckpointKind::Prequant;
    auto g = detect_prequant_group_size(ms->prefix, cfg.first_k_dense_replace, wm, ms->shards);
    if (!g) return std::unexpected(g.error());
    G = *g;
    if (G != requested)
      log::info(log::kWeights, "Pre-quantized model has group_size={}, overriding requested {}", G, requested);
  } else {
    kind = CheckpointKind::Bf16;
    adjust();
  }
  if (auto v = validate_checkpoint(*ms, cfg, *T, kind, G, false, bits); !v) return std::unexpected(v.error());

  std::error_code ec;
  fs::create_directories(fs::path(lookup_path).parent_path(), ec);
  if (ec) return failf("Failed to create cache dir: {}", ec.message());
  const std::string tmp = with_extension(lookup_path, ".bin.tmp");
  auto w = BufferedWriter::create(tmp);
  if (!w) return failf("Failed to create CPU cache file: {}", w.error());

  CacheHeader hdr;
  hdr.version = kCpuCacheVersion;
  hdr.hidden_size = cfg.hidden_size;
  hdr.intermediate_size = cfg.moe_intermediate_size;
  hdr.num_experts = cfg.n_routed_experts;
  hdr.num_layers = *T;
  hdr.group_size = G;
  hdr.config_hash = hash;
  hdr.tail = (cfg.n_shared_experts & 0xFFFFFFFFu) | (static_cast<uint64_t>(bits) << 32);
  const auto hb = hdr.encode();
  if (auto r = w->write(hb.data(), hb.size()); !r) return failf("Write error: {}", r.error());

  auto convert = [&](const ExpertWeights& e) {
    return bits == 4 ? UnifiedExpertWeights::from_expert_weights(e) : UnifiedExpertWeights::from_expert_weights_int8(e);
  };

  for (uint64_t l = 0; l < *T; ++l) {
    const uint64_t L = cfg.first_k_dense_replace + l;
    if (kind == CheckpointKind::Prequant && bits == 8)
      return failf("CPU INT{} cache not supported for pre-quantized INT4 models (would need dequant+requant)", bits);
    const auto tl = Clock::now();
    auto experts = load_layer_experts(*ms, cfg, L, kind, G, bits);
    if (!experts) return std::unexpected(experts.error());
    const double io = secs_since(tl);
    const auto tc = Clock::now();
    std::vector<UnifiedExpertWeights> converted(experts->size());
    pool::parallel_for(0, experts->size(), [&](std::size_t e) { converted[e] = convert((*experts)[e]); });
    experts->clear();
    const double tr = secs_since(tc);
    for (const auto& u : converted)
      if (auto r = write_expert_record(*w, u); !r) return std::unexpected(r.error());
    converted.clear();
    ms->evict_layer(L);
    const double layer_secs = secs_since(tl);
    if ((l + 1) % 10 != 0 && l + 1 != *T)
      log::info(log::kWeights, "  Layer {}: {} experts in {:.1f}s (io={:.1f}s transpose={:.1f}s) [{}/{}]", L,
                cfg.n_routed_experts, layer_secs, io, tr, l + 1, *T);
    else
      syscheck::log_memory_usage(fmt::format("CPU cache: {}/{} layers ({:.1f}s/layer, io={:.1f}s transpose={:.1f}s)",
                                             l + 1, *T, layer_secs, io, tr));
  }

  if (cfg.n_shared_experts > 0) {
    log::info(log::kWeights, "Streaming shared experts for CPU cache ({} layers)...", *T);
    for (uint64_t l = 0; l < *T; ++l) {
      const uint64_t L = cfg.first_k_dense_replace + l;
      auto e = load_and_quantize_expert(fmt::format("{}.layers.{}.mlp.shared_experts", ms->prefix, L), wm, ms->shards, G,
                                        bits);
      if (!e) return std::unexpected(e.error());
      if (auto r = write_expert_record(*w, convert(*e)); !r) return std::unexpected(r.error());
      ms->evict_layer(L);
    }
  }

  if (auto r = w->close(); !r) return failf("Flush error: {}", r.error());
  fs::rename(tmp, lookup_path, ec);
  if (ec) return failf("Failed to rename CPU cache file: {}", ec.message());
  ms->evict_all();
  ms->shards.clear();
  release_heap();
  const double secs = secs_since(t0);
  const double gb = static_cast<double>(fs::file_size(lookup_path, ec)) / 1e9;
  log::info(log::kWeights, "CPU INT{} cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s)", bits, gb, secs,
            secs > 0 ? gb / secs : 0.0);
  syscheck::log_memory_usage("after streaming_build_cpu_cache");
  return G;
}

}  // namespace talvek
