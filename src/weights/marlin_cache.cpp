#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/mmap.hpp"
#include "core/pool.hpp"
#include "platform/syscheck.hpp"
#include "weights/cache_io.hpp"
#include "weights/caches.hpp"
#include "weights/marlin.hpp"

namespace talvek {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
using u128 = unsigned __int128;
u128 record_bytes(const std::array<uint64_t, 4>& s) { return u128(s[0]) + s[1] + s[2] + s[3]; }

std::atomic<double> g_poll_seconds{5.0};
std::atomic<double> g_timeout_seconds{7200.0};
}  // namespace

void set_lock_timing(LockTiming t) {
  g_poll_seconds = t.poll_seconds;
  g_timeout_seconds = t.timeout_seconds;
}

std::string cache_path_marlin(const std::string& model_dir, uint64_t gs, unsigned bits) {
  const std::string name =
      bits == 4 ? fmt::format("experts_marlin_g{}.bin", gs) : fmt::format("experts_marlin_{}b_g{}.bin", bits, gs);
  return (fs::path(model_dir) / kCacheDirName / name).string();
}

// The shared record's down projection follows the same padding rule as the
// routed ones (it is what the conversion produces), so that every file we
// write passes this size check.
std::array<uint64_t, 4> marlin_expert_byte_sizes(uint64_t h, uint64_t x, uint64_t gs, unsigned bits) {
  const uint64_t p = bits == 4 ? 8 : 4;
  const uint64_t nw2 = marlin_w2_padded_n(h, x);
  return {4 * (h / p) * 2 * x, 2 * (h / gs) * 2 * x, 4 * (x / p) * nw2, 2 * (x / gs) * nw2};
}

uint64_t expected_marlin_cache_size(const ModelConfig& cfg, uint64_t gs, uint64_t layers, bool has_shared,
                                    uint64_t shared_inter, unsigned bits) {
  const u128 r = record_bytes(marlin_expert_byte_sizes(cfg.hidden_size, cfg.moe_intermediate_size, gs, bits));
  u128 total = u128(kCacheHeaderSize) + u128(layers) * cfg.n_routed_experts * r;
  if (has_shared) total += u128(layers) * record_bytes(marlin_expert_byte_sizes(cfg.hidden_size, shared_inter, gs, bits));
  return total > u128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(total);
}

UnifiedExpertWeights read_marlin_expert(const unsigned char* data, uint64_t& offset, uint64_t h, uint64_t x, uint64_t gs,
                                        unsigned bits) {
  const auto sz = marlin_expert_byte_sizes(h, x, gs, bits);
  UnifiedExpertWeights u;
  auto copy = [&](auto& dst, uint64_t bytes) {
    dst.resize(bytes / sizeof(dst[0]));
    std::memcpy(dst.data(), data + offset, bytes);
    offset += bytes;
  };
  copy(u.w13_packed, sz[0]);
  copy(u.w13_scales, sz[1]);
  copy(u.w2_packed, sz[2]);
  copy(u.w2_scales, sz[3]);
  u.hidden_size = h;
  u.intermediate_size = x;
  u.group_size = gs;
  u.num_bits = u.w2_bits = static_cast<uint8_t>(bits);
  return u;
}

Result<LoadedExperts> WeightStore::load_marlin_cache(const std::string& path, const ModelConfig& cfg, uint64_t gs,
                                                     uint64_t total_layers, uint64_t hash, uint64_t start,
                                                     uint64_t num_layers, unsigned bits) {
  const auto t0 = Clock::now();
  bool at_mmap = false;
  auto mf = MappedFile::open(path, &at_mmap);
  if (!mf)
    return at_mmap ? failf("Failed to mmap Marlin cache: {}", mf.error()) : failf("Failed to open Marlin cache: {}", mf.error());
  const unsigned char* data = mf->data();
  const uint64_t size = mf->size();
  if (size < kCacheHeaderSize) return fail("Marlin cache too small for header");
  const CacheHeader h = CacheHeader::decode(data);
  if (h.magic != kCacheMagic) return fail("Bad magic in Marlin cache");
  if (h.version != kMarlinCacheVersion)
    return failf("Cache version {}, expected {} (Marlin)", h.version, kMarlinCacheVersion);
  if (h.hidden_size != cfg.hidden_size || h.intermediate_size != cfg.moe_intermediate_size ||
      h.num_experts != cfg.n_routed_experts || h.num_layers != total_layers || h.group_size != gs)
    return failf("Marlin cache header mismatch: file has {}h/{}m/{}e/{}L/g{}, expected {}h/{}m/{}e/{}L/g{}",
                 h.hidden_size, h.intermediate_size, h.num_experts, h.num_layers, h.group_size, cfg.hidden_size,
                 cfg.moe_intermediate_size, cfg.n_routed_experts, total_layers, gs);
  if (h.config_hash != hash) return fail("Config hash mismatch in Marlin cache");
  const uint64_t num_shared = h.tail;
  if (num_shared != cfg.n_shared_experts)
    return failf("Shared expert count mismatch: cache={}, config={}", num_shared, cfg.n_shared_experts);
  const uint64_t file_layers = h.num_layers;
  if (start > file_layers || num_layers > file_layers - start)
    return failf("Range [{}, {}) exceeds total MoE layers {}", start, start + num_layers, file_layers);
  const uint64_t I = cfg.moe_intermediate_size, H = cfg.hidden_size, E = cfg.n_routed_experts;
  const uint64_t S = num_shared * I;
  const uint64_t expected = expected_marlin_cache_size(cfg, gs, file_layers, num_shared > 0, S, bits);
  if (size != expected) return failf("Marlin cache size mismatch: expected {} bytes, got {}", expected, size);

  if (start == 0 && num_layers >= file_layers)
    log::info(log::kWeights, "Loading MARLIN cache: {} (all {} layers)", path, file_layers);
  else
    log::info(log::kWeights, "Loading MARLIN cache (partial): layers [{}-{}), {} of {} ({})", start, start + num_layers,
              num_layers, file_layers, path);
  const uint64_t rec = static_cast<uint64_t>(record_bytes(marlin_expert_byte_sizes(H, I, gs, bits)));
  const uint64_t srec =
      num_shared > 0 ? static_cast<uint64_t>(record_bytes(marlin_expert_byte_sizes(H, S, gs, bits))) : 0;
  auto [out, offset] = read_cache_records(
      *mf, kCacheHeaderSize, rec, E, kCacheHeaderSize + file_layers * E * rec, srec, start, num_layers, "Marlin",
      [&](uint64_t off, bool shared) { return read_marlin_expert(data, off, H, shared ? S : I, gs, bits); });
  if (num_shared > 0) log::info(log::kWeights, "  Loaded {} shared experts (Marlin)", out.shared.size());
  mf->advise_all(MappedFile::Advice::DontNeed);
  log::info(log::kWeights, "MARLIN cache loaded in {:.1f}s: {} layers × {} experts (+ {} shared), {:.1f} GB",
            secs_since(t0), num_layers, E, out.shared.size(), static_cast<double>(offset) / 1e9);
  return out;
}

namespace {

std::string read_trimmed(const std::string& path, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = static_cast<bool>(f);
  if (!ok) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && ws(s[b])) ++b;
  return s.substr(b);
}

std::optional<uint32_t> parse_pid(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool pid_alive(uint32_t pid) {
  std::error_code ec;
  return fs::exists(fmt::format("/proc/{}", pid), ec);
}

void remove_quietly(const std::string& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Sleeps `secs`, resuming after interruptions by signals.
void sleep_full(double secs) {
  const auto until = Clock::now() + std::chrono::duration<double>(secs);
  while (Clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace

Result<uint64_t> WeightStore::build_marlin_cache_locked(const std::string& model_dir, const ModelConfig& cfg,
                                                        uint64_t R, uint64_t total_layers, const std::string& P,
                                                        uint64_t hash, unsigned bits) {
  std::error_code ec;
  if (fs::exists(P, ec)) {
    log::info(log::kWeights, "Marlin cache appeared while preparing to build (another rank finished)");
    return R;
  }
  const std::string L = with_extension(P, ".bin.lock");
  const std::string tmp = with_extension(P, ".bin.tmp");
  const fs::path dir = fs::path(P).parent_path();
  fs::create_directories(dir, ec);
  if (ec) return failf("Failed to create cache directory {}: {}", dir.string(), ec.message());
  log::info(log::kWeights, "Acquiring Marlin INT{} cache build lock: {}", bits, L);

  const int fd = ::open(L.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    const auto pid = static_cast<uint32_t>(::getpid());
    log::info(log::kWeights, "Acquired Marlin INT{} cache build lock (PID {}), building {} MoE layers...", bits, pid,
              total_layers);
    const std::string text = std::to_string(pid);
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
    auto built = streaming_build_marlin_cache(model_dir, cfg, R, total_layers, P, hash, bits);
    log::info(log::kWeights, "Releasing Marlin cache build lock: {}", L);
    remove_quietly(L);
    if (!built) return built;
    const std::string PG = cache_path_marlin(model_dir, *built, bits);
    if (PG != P) {
      fs::rename(P, PG, ec);
      if (ec) return failf("Failed to rename cache: {}", ec.message());
      log::info(log::kWeights, "Renamed Marlin cache to {} (effective gs={})", PG, *built);
    }
    return built;
  }
  if (errno != EEXIST) return failf("Failed to create cache lock file: {}", errno_text(errno));

  bool ok = false;
  std::string holder = read_trimmed(L, ok);
  if (auto pid = parse_pid(holder); ok && pid && !pid_alive(*pid)) {
    log::warn(log::kWeights, "Stale Marlin cache lock detected (PID {} is dead), cleaning up...", *pid);
    remove_quietly(L);
    remove_quietly(tmp);
    return build_marlin_cache_locked(model_dir, cfg, R, total_layers, P, hash, bits);
  }
  log::info(log::kWeights, "Another process (PID {}) is building Marlin INT{} cache, waiting... Lock: {}",
            (ok && !holder.empty()) ? holder : std::string("unknown"), bits, L);

  const auto wait_start = Clock::now();
  while (true) {
    sleep_full(g_poll_seconds.load());
    const double elapsed = secs_since(wait_start);
    for (uint64_t g : {R, uint64_t{32}, uint64_t{64}, uint64_t{128}}) {
      if (fs::exists(cache_path_marlin(model_dir, g, bits), ec)) {
        log::info(log::kWeights, "Marlin cache ready after {}s wait (gs={})", static_cast<uint64_t>(elapsed), g);
        return g;
      }
    }
    if (fs::exists(L, ec)) {
      std::string t = read_trimmed(L, ok);
      if (auto pid = parse_pid(t); ok && pid && !pid_alive(*pid)) {
        log::warn(log::kWeights, "Lock holder PID {} died during build, cleaning up and retrying...", *pid);
        remove_quietly(L);
        remove_quietly(tmp);
        return build_marlin_cache_locked(model_dir, cfg, R, total_layers, P, hash, bits);
      }
    } else if (!fs::exists(P, ec)) {
      return fail("Marlin cache build by another process failed");
    }
    if (elapsed > g_timeout_seconds.load()) return fail("Timed out waiting for Marlin cache build (2 hours)");
    if (static_cast<uint64_t>(elapsed) % 60 < 5)
      log::info(log::kWeights, "Still waiting for Marlin cache build ({}s)...", static_cast<uint64_t>(elapsed));
  }
}

namespace {

void prefetch_layer(const ModelShards& ms, uint64_t L, CheckpointKind kind, uint64_t experts) {
  const auto& wm = ms.index.weight_map;
  auto advise = [&](const std::string& name) {
    auto it = wm.find(name);
    if (it == wm.end()) return;
    auto sh = ms.shards.find(it->second);
    if (sh != ms.shards.end()) sh->second.prefetch_tensor(name);
  };
  if (kind == CheckpointKind::Mxfp4) {
    const std::string stem = fmt::format("{}.layers.{}.mlp.experts", ms.prefix, L);
    for (const char* t : {"gate_up_proj_blocks", "gate_up_proj_scales", "down_proj_blocks", "down_proj_scales"})
      advise(fmt::format("{}.{}", stem, t));
    log::info(log::kWeights, "Issued MXFP4 prefetch for layer {} bulk tensors", L);
    return;
  }
  static const char* kBf16[] = {"gate_proj.weight", "up_proj.weight", "down_proj.weight"};
  static const char* kPre[] = {"gate_proj.weight_packed", "gate_proj.weight_scale", "up_proj.weight_packed",
                               "up_proj.weight_scale",    "down_proj.weight_packed", "down_proj.weight_scale"};
  for (uint64_t e = 0; e < experts; ++e) {
    if (kind == CheckpointKind::Bf16)
      for (const char* leaf : kBf16) advise(fmt::format("{}.layers.{}.mlp.experts.{}.{}", ms.prefix, L, e, leaf));
    else
      for (const char* leaf : kPre) advise(fmt::format("{}.layers.{}.mlp.experts.{}.{}", ms.prefix, L, e, leaf));
  }
  log::info(log::kWeights, "Issued MADV_WILLNEED prefetch for layer {} experts", L);
}

}  // namespace

Result<uint64_t> WeightStore::streaming_build_marlin_cache(const std::string& model_dir, const ModelConfig& cfg,
                                                           uint64_t requested, uint64_t T, const std::string& P,
                                                           uint64_t hash, unsigned bits) {
  const auto t0 = Clock::now();
  log::info(log::kWeights, "Streaming build MARLIN cache (INT{}): {} MoE layers from safetensors → {}", bits, T, P);
  syscheck::log_memory_usage("before streaming_build_marlin_cache");
  auto ms = open_moe_shards(model_dir, cfg, T, {"Opening {}/{} safetensors shards (mmap, near-zero RAM)"});
  if (!ms) return std::unexpected(ms.error());
  const auto& wm = ms->index.weight_map;

  CheckpointKind kind;
  uint64_t G = requested;
  auto adjust = [&] {
    G = adjust_group_size(requested, cfg.hidden_size, cfg.moe_intermediate_size);
    if (G != requested)
      log::info(log::kWeights, "Adjusted group_size {} → {} (model dimensions not divisible by {})", requested, G,
                requested);
  };
  if (is_mxfp4_checkpoint(wm)) {
    kind = CheckpointKind::Mxfp4;
    adjust();
    log::info(log::kWeights, "Detected MXFP4 pre-quantized experts — will dequant to BF16 then quantize to INT{}", bits);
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
  if (auto v = validate_checkpoint(*ms, cfg, T, kind, G, true, bits); !v) return std::unexpected(v.error());

  std::error_code ec;
  fs::create_directories(fs::path(P).parent_path(), ec);
  if (ec) return failf("Failed to create cache dir: {}", ec.message());
  const std::string tmp = with_extension(P, ".bin.tmp");
  auto w = BufferedWriter::create(tmp);
  if (!w) return failf("Failed to create cache file: {}", w.error());
  CacheHeader hdr;
  hdr.version = kMarlinCacheVersion;
  hdr.hidden_size = cfg.hidden_size;
  hdr.intermediate_size = cfg.moe_intermediate_size;
  hdr.num_experts = cfg.n_routed_experts;
  hdr.num_layers = T;
  hdr.group_size = G;
  hdr.config_hash = hash;
  hdr.tail = cfg.n_shared_experts;
  const auto hb = hdr.encode();
  if (auto r = w->write(hb.data(), hb.size()); !r) return failf("Write error: {}", r.error());

  pool::request_threads(physical_core_count());
  log::info(log::kWeights, "Marlin cache build: worker pool has {} threads", pool::num_threads());

  // Experts of pre-quantized checkpoints are INT4 whatever the Marlin width;
  // the INT8 conversion refuses them with its own message.
  const unsigned load_bits = kind == CheckpointKind::Prequant ? 4 : bits;
  if (T > 0) prefetch_layer(*ms, cfg.first_k_dense_replace, kind, cfg.n_routed_experts);
  for (uint64_t l = 0; l < T; ++l) {
    const uint64_t L = cfg.first_k_dense_replace + l;
    const auto tl = Clock::now();
    auto experts = load_layer_experts(*ms, cfg, L, kind, G, load_bits);
    if (!experts) return std::unexpected(experts.error());
    const double io = secs_since(tl);
    if (l + 1 < T) prefetch_layer(*ms, L + 1, kind, cfg.n_routed_experts);
    if (kind == CheckpointKind::Prequant && bits != 4)
      return fail("Expected INT8 gate for Marlin INT8");
    const auto tc = Clock::now();
    std::vector<UnifiedExpertWeights> converted(experts->size());
    pool::parallel_for(0, experts->size(), [&](std::size_t e) {
      converted[e] = UnifiedExpertWeights::from_expert_weights_marlin((*experts)[e], bits);
    });
    experts->clear();
    const double rp = secs_since(tc);
    for (const auto& u : converted)
      if (auto r = write_expert_record(*w, u); !r) return std::unexpected(r.error());
    converted.clear();
    ms->evict_layer(L);
    const double layer_secs = secs_since(tl);
    if ((l + 1) % 10 != 0 && l + 1 != T)
      log::info(log::kWeights, "  Layer {}: {} experts in {:.1f}s (io={:.1f}s repack={:.1f}s) [{}/{}]", L,
                cfg.n_routed_experts, layer_secs, io, rp, l + 1, T);
    else
      syscheck::log_memory_usage(
          fmt::format("Marlin cache: {}/{} layers ({:.1f}s/layer, io={:.1f}s repack={:.1f}s)", l + 1, T, layer_secs, io, rp));
  }
  if (cfg.n_shared_experts > 0) {
    log::info(log::kWeights, "Streaming shared experts ({} layers)...", T);
    for (uint64_t l = 0; l < T; ++l) {
      const uint64_t L = cfg.first_k_dense_replace + l;
      auto e = load_and_quantize_expert(fmt::format("{}.layers.{}.mlp.shared_experts", ms->prefix, L), wm, ms->shards, G,
                                        bits);
      if (!e) return std::unexpected(e.error());
      if (auto r = write_expert_record(*w, UnifiedExpertWeights::from_expert_weights_marlin(*e, bits)); !r)
        return std::unexpected(r.error());
      ms->evict_layer(L);
    }
  }
  if (auto r = w->close(); !r) return failf("Flush error: {}", r.error());
  fs::rename(tmp, P, ec);
  if (ec) return failf("Failed to rename cache file: {}", ec.message());
  ms->evict_all();
  ms->shards.clear();
  release_heap();
  const double secs = secs_since(t0);
  const auto fsize = fs::file_size(P, ec);
  const double gb = ec ? 0.0 : static_cast<double>(fsize) / 1e9;
  log::info(log::kWeights, "Marlin cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s)", gb, secs, secs > 0 ? gb / secs : 0.0);
  syscheck::log_memory_usage("after streaming_build_marlin_cache");
  return G;
}

}  // namespace talvek
