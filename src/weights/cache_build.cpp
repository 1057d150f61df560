/*
 * Builds one or more expert caches (CPU layout, Marlin layout, or both) in a single streaming pass
 * over a model's safetensors shards. ShardPass::open opens the shards, decides the checkpoint kind
 * and the group size, and validates the first target. ShardPass::add validates each further target
 * against those same decisions. ShardPass::run writes every header, then converts each decoder
 * layer in expert chunks for all targets at once, handing each chunk to an AsyncWriter while a
 * LayerReader thread maps the next layer's pages; it then adds the shared experts, places each
 * checksum sidecar and finally renames every temporary file into place. run clears the shards when
 * it finishes.
 */
#include "weights/cache_build.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "core/checksum.hpp"
#include "core/log.hpp"
#include "core/timing.hpp"
#include "core/pool.hpp"
#include "platform/syscheck.hpp"
#include "weights/cache_sidecar.hpp"
#include "weights/caches.hpp"
#include "weights/marlin.hpp"
#include "weights/record_writer.hpp"
#include "weights/cpu_layout.hpp"

namespace talvek {

namespace fs = std::filesystem;

namespace {


// The texts that differ between the two caches.
struct Texts {
  // Format strings that run at runtime, so each call site supplies their arguments; for `adjusted`
  // it passes requested, G and requested again, and the CPU text uses only the first two.
  const char* start;          // "... {} MoE layers from safetensors → {}" (bits, layers, path)
  const char* mem_before;     // memory report label
  const char* mem_after;
  const char* opening;        // "Opening {}/{} ..."
  const char* adjusted;       // adjusted group size (requested, G[, requested])
  const char* mxfp4;          // "... INT{}"
  const char* create_failed;  // "Failed to create ... file: {}"
  const char* rename_failed;
  const char* conversion;     // "transpose" / "repack"
  const char* layers_label;   // memory report label of every tenth layer
  const char* shared_start;
};

// Returns a reference to a function-local static table; every kind other than Cpu gets the Marlin
// texts.
const Texts& texts(CacheKind k) {
  static constexpr Texts kCpu{"Streaming build CPU INT{} cache: {} MoE layers from safetensors → {}",
                              "before streaming_build_cpu_cache",
                              "after streaming_build_cpu_cache",
                              "Opening {}/{} safetensors shards for CPU cache build",
                              "CPU cache: adjusted group_size {} → {} (model dimensions not divisible)",
                              "Detected MXFP4 experts — will dequant to BF16 then quantize to CPU INT{}",
                              "Failed to create CPU cache file: {}",
                              "Failed to rename CPU cache file: {}",
                              "transpose",
                              "CPU cache",
                              "Streaming shared experts for CPU cache ({} layers)..."};
  static constexpr Texts kMarlin{"Streaming build MARLIN cache (INT{}): {} MoE layers from safetensors → {}",
                                 "before streaming_build_marlin_cache",
                                 "after streaming_build_marlin_cache",
                                 "Opening {}/{} safetensors shards (mmap, near-zero RAM)",
                                 "Adjusted group_size {} → {} (model dimensions not divisible by {})",
                                 "Detected MXFP4 pre-quantized experts — will dequant to BF16 then quantize to INT{}",
                                 "Failed to create cache file: {}",
                                 "Failed to rename cache file: {}",
                                 "repack",
                                 "Marlin cache",
                                 "Streaming shared experts ({} layers)..."};
  return k == CacheKind::Cpu ? kCpu : kMarlin;
}

// Takes the width `t.bits` from the quantized expert; Marlin targets get the Marlin layout, and a
// CPU target gets the INT4 layout only for 4 bits, otherwise the INT8 layout.
UnifiedExpertWeights convert(const BuildTarget& t, const QuantizedExpert& q) {
  const ExpertWeights& e = q.at(t.bits);
  if (t.kind == CacheKind::Marlin) return marlin_layout(e, t.bits);
  return t.bits == 4 ? cpu_layout_int4(e) : cpu_layout_int8(e);
}

// run calls this twice per target, once for the bytes written to the file and once for the
// sidecar's CRC, so the same inputs must always encode the same header.
CacheHeader header_for(const BuildTarget& t, const ModelConfig& cfg, uint64_t layers, uint64_t gs, uint64_t hash,
                       Quantizer quantizer) {
  const Quantizer q = quantizer_for_bits(quantizer, t.bits);
  CacheHeader h;
  h.hidden_size = cfg.hidden_size;
  h.intermediate_size = cfg.moe_intermediate_size;
  h.num_experts = cfg.n_routed_experts;
  h.num_layers = layers;
  h.group_size = gs;
  h.config_hash = cache_hash(hash, q);
  if (t.kind == CacheKind::Cpu) {
    h.version = kCpuCacheVersion;
    // Low 32 bits hold the shared-expert count and the bits sit above them: 2 shared experts at
    // INT4 give 2 | (4 << 32). The Marlin tail keeps the count at full width.
    h.tail = (cfg.n_shared_experts & 0xFFFFFFFFu) | (static_cast<uint64_t>(t.bits) << 32);
  } else {
    h.version = kMarlinCacheVersion;
    h.tail = cfg.n_shared_experts;
  }
  h.tail |= quantizer_tail(q);
  return h;
}

// Maps the pages of one decoder layer's tensors on a thread of its own.
class LayerReader {
 public:
  // Holds a reference to the shards, so they must outlive the reader. start joins any earlier
  // thread first, so at most one populate_layer runs at a time, and the destructor joins on every
  // early return from run.
  explicit LayerReader(const ModelShards& ms) : ms_(ms) {}
  ~LayerReader() { wait(); }
  void start(uint64_t layer) {
    wait();
    thread_ = std::thread([this, layer] { ms_.populate_layer(layer); });
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  const ModelShards& ms_;
  std::thread thread_;
};

// Label for progress reports; an empty list yields "marlin".
const char* what_of(const std::vector<BuildTarget>& ts) {
  bool cpu = false, marlin = false;
  for (const auto& t : ts) (t.kind == CacheKind::Cpu ? cpu : marlin) = true;
  return cpu && marlin ? "cpu+marlin" : cpu ? "cpu" : "marlin";
}

}  // namespace

// The group size comes from the checkpoint for pre-quantized models and overrides `requested`;
// MXFP4 and BF16 checkpoints adjust `requested` to the model dimensions instead.
Result<ShardPass> ShardPass::open(const std::string& model_dir, const ModelConfig& cfg, uint64_t requested,
                                  uint64_t layers, const BuildTarget& first, Quantizer quantizer) {
  const Texts& tx = texts(first.kind);
  log::debug(log::kWeights, fmt::runtime(tx.start), first.bits, layers, first.path);
  syscheck::log_memory_usage(tx.mem_before);
  ShardPass p;
  p.model_dir_ = model_dir;
  p.cfg_ = cfg;
  p.requested_ = requested;
  p.layers_ = layers;
  p.quantizer_ = quantizer;
  auto ms = open_moe_shards(model_dir, cfg, layers, {tx.opening});
  if (!ms) return std::unexpected(ms.error());
  p.shards_ = std::move(*ms);
  const auto& wm = p.shards_.index.weight_map;
  if (is_mxfp4_checkpoint(wm)) {
    p.kind_ = CheckpointKind::Mxfp4;
    p.group_size_ = adjust_group_size(requested, cfg.hidden_size, cfg.moe_intermediate_size);
  } else if (is_prequantized_checkpoint(wm)) {
    p.kind_ = CheckpointKind::Prequant;
    auto g = detect_prequant_group_size(p.shards_.prefix, cfg.first_k_dense_replace, wm, p.shards_.shards);
    if (!g) return std::unexpected(g.error());
    p.group_size_ = *g;
  } else {
    p.kind_ = CheckpointKind::Bf16;
    p.group_size_ = adjust_group_size(requested, cfg.hidden_size, cfg.moe_intermediate_size);
  }
  // Validation failure returns before the target is stored, so a failed open leaves no pass at
  // all.
  if (auto r = p.classify_log(first); !r) return std::unexpected(r.error());
  p.targets_.push_back(first);
  return p;
}

// Logs only when the chosen group size differs from the request, then validates the checkpoint for
// this target's kind and width with the group size already fixed by open.
Result<void> ShardPass::classify_log(const BuildTarget& t) const {
  const Texts& tx = texts(t.kind);
  const uint64_t G = group_size_;
  if (kind_ == CheckpointKind::Prequant) {
    if (G != requested_)
      log::debug(log::kWeights, "Pre-quantized model has group_size={}, overriding requested {}", G, requested_);
  } else if (G != requested_) {
    log::debug(log::kWeights, fmt::runtime(tx.adjusted), requested_, G, requested_);
  }
  if (kind_ == CheckpointKind::Mxfp4) log::debug(log::kWeights, fmt::runtime(tx.mxfp4), t.bits);
  return validate_checkpoint(shards_, cfg_, layers_, kind_, G, t.kind == CacheKind::Marlin, t.bits);
}

// Every added target shares the checkpoint kind and group size that open chose; only validation
// for its own kind and width can reject it.
Result<void> ShardPass::add(const BuildTarget& t) {
  const Texts& tx = texts(t.kind);
  log::debug(log::kWeights, fmt::runtime(tx.start), t.bits, layers_, t.path);
  syscheck::log_memory_usage(tx.mem_before);
  if (auto r = classify_log(t); !r) return r;
  targets_.push_back(t);
  return {};
}

Result<void> ShardPass::run(uint64_t hash, const ProgressHook& progress, BuiltExperts* keep) {
  const auto t0 = Clock::now();
  const ModelConfig& cfg = cfg_;
  const uint64_t T = layers_, G = group_size_, E = cfg.n_routed_experts;
  const bool marlin = std::any_of(targets_.begin(), targets_.end(), [](auto& t) { return t.kind == CacheKind::Marlin; });

  // Each target writes to its own `.bin.tmp`, which is renamed only at the end, and the header
  // goes first so that later records follow it.
  std::vector<Output> outs(targets_.size());
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const BuildTarget& t = targets_[i];
    std::error_code ec;
    fs::create_directories(fs::path(t.path).parent_path(), ec);
    if (ec) return failf("Failed to create cache dir: {}", ec.message());
    outs[i].tmp = with_extension(t.path, ".bin.tmp");
    outs[i].keep = t.kind == CacheKind::Cpu;  // a load reads Marlin experts from their file
    auto w = BufferedWriter::create(outs[i].tmp);
    if (!w) return failf(fmt::runtime(texts(t.kind).create_failed), w.error());
    outs[i].writer = std::move(*w);
    const auto hb = header_for(t, cfg, T, G, hash, quantizer_).encode();
    if (auto r = outs[i].writer->write(hb.data(), hb.size()); !r) return failf("Write error: {}", r.error());
  }
  // What each file's sidecar will hold: the shards' identity now, and the
  // checksums of the records as they are converted.
  auto sources = CacheSources::shards(model_dir_, cfg, T).identify();
  if (!sources) return std::unexpected(sources.error());
  std::vector<CacheSidecar> sidecars(targets_.size());
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const auto hb = header_for(targets_[i], cfg, T, G, hash, quantizer_).encode();
    // The sidecar stores the CRC of the re-encoded header, which holds the same bytes as those
    // written above.
    sidecars[i].header = crc32c(0, hb);
    sidecars[i].sources = *sources;
  }
  if (marlin) {
    pool::request_threads(physical_core_count());
    log::debug(log::kWeights, "Marlin cache build: worker pool has {} threads", pool::num_threads());
  }

  // Pre-quantized checkpoints hold INT4 codes only.
  Widths widths;
  widths.quantizer = quantizer_;
  for (const auto& t : targets_) {
    // A pre-quantized checkpoint supplies only INT4 codes, so any other width fails here before
    // any layer is read. For the rest, `widths` records which quantized widths must be produced:
    // CPU INT8 plus Marlin INT4 sets both.
    if (kind_ == CheckpointKind::Prequant && t.bits != 4) {
      if (t.kind == CacheKind::Marlin) return fail("Expected INT8 gate for Marlin INT8");
      return failf("CPU INT{} cache not supported for pre-quantized INT4 models (would need dequant+requant)", t.bits);
    }
    (t.bits == 4 ? widths.int4 : widths.int8) = true;
  }
  if (quantizer_ == Quantizer::Mse && widths.int4) {
    if (kind_ == CheckpointKind::Prequant)
      log::debug(log::kWeights, "Pre-quantized INT4 codes are taken as they are (quantizer=mse has nothing to search)");
    else
      log::debug(log::kWeights, "INT4 experts quantized by the least-squares search (quantizer=mse)");
  }

  const char* what = what_of(targets_);
  // Progress estimates at 2 bytes per element across three matrices: hidden 2048, intermediate 768
  // and 64 experts give 3·2048·768·2·64 = 603,979,776 bytes per layer.
  const uint64_t layer_bytes = 3 * cfg.hidden_size * cfg.moe_intermediate_size * 2 * E;
  const uint64_t shared_bytes = 3 * cfg.hidden_size * cfg.moe_intermediate_size * 2 * cfg.n_shared_experts;
  const uint64_t total_bytes = T * (layer_bytes + shared_bytes);
  auto report = [&](uint64_t done, uint64_t bytes) {
    return progress.report({"build", what, done, T, bytes, total_bytes});
  };
  // A false report means the load was cancelled.
  if (!report(0, 0)) return fail(kCancelled);

  // Shared pointers to the batches in the keep range, so their records stay alive after the writer
  // is done with them.
  std::vector<std::pair<uint64_t, AsyncWriter::Shared>> kept_layers;  // (layer, chunk) in order
  std::vector<AsyncWriter::Shared> kept_shared;
  LayerReader reader(shards_);
  AsyncWriter writer(outs);
  // Primes the pipeline: the first MoE layer is prefetched and mapped before the loop waits on it.
  if (T > 0) {
    shards_.prefetch_layer(cfg.first_k_dense_replace, kind_, E);
    reader.start(cfg.first_k_dense_replace);
  }
  for (uint64_t l = 0; l < T; ++l) {
    const uint64_t L = cfg.first_k_dense_replace + l;
    const auto tl = Clock::now();
    // Waiting first and only then starting layer L+1 keeps a single reader thread; the next layer
    // is mapped while this one is converted.
    reader.wait();
    if (l + 1 < T) {
      shards_.prefetch_layer(L + 1, kind_, E);
      reader.start(L + 1);
    }
    // Chunks of experts: each is written while the next is computed, so the
    // writer keeps pace with the computation and waits on little at the end.
    double io = 0.0;
    std::vector<double> conv(targets_.size());
    std::vector<std::vector<uint32_t>> values(targets_.size(), std::vector<uint32_t>(E));
    // At least 16 experts per chunk and 8 per pool thread: with 4 threads the chunk is 32, so 64
    // experts make chunks 0–31 and 32–63.
    const uint64_t chunk = std::max<uint64_t>(8 * pool::num_threads(), 16);
    for (uint64_t e0 = 0; e0 < E; e0 += chunk) {
      if (progress.cancelled()) return fail(kCancelled);
      const uint64_t e1 = std::min(E, e0 + chunk);
      const auto tq = Clock::now();
      auto experts = load_layer_experts(shards_, cfg, L, kind_, G, widths, e0, e1);
      if (!experts) return std::unexpected(experts.error());
      // Checked after each load so that a change in the shard files underneath fails the build
      // before converted records are written.
      if (auto r = shards_.check_intact(); !r) return std::unexpected(r.error());
      io += secs_since(tq);
      auto batch = std::make_shared<AsyncWriter::Batch>(targets_.size());
      for (std::size_t i = 0; i < targets_.size(); ++i) {
        const auto tc = Clock::now();
        (*batch)[i].resize(experts->size());
        // Each task writes only index e of its batch and index e0+e of `values`, so the parallel
        // writes never overlap.
        pool::parallel_for(0, experts->size(), [&](std::size_t e) {
          (*batch)[i][e] = convert(targets_[i], (*experts)[e]);
          values[i][e0 + e] = expert_record_checksum((*batch)[i][e]);
        });
        conv[i] += secs_since(tc);
      }
      // `l` counts MoE layers from zero, not decoder layers; the test `l - keep->start < count`
      // follows `l >= start` so the subtraction cannot wrap.
      if (keep != nullptr && l >= keep->start && l - keep->start < keep->count) kept_layers.emplace_back(l, batch);
      writer.push(std::move(batch));
    }
    shards_.evict_layer(L);
    // One checksum per layer, folded from the E per-expert checksums in expert order.
    for (std::size_t i = 0; i < targets_.size(); ++i) sidecars[i].routed.layers.push_back(layer_checksum(values[i]));
    const double layer_secs = secs_since(tl);
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      const Texts& tx = texts(targets_[i].kind);
      // Every tenth layer and the last one log memory usage; with T = 25 those are layers 10, 20
      // and 25, and the rest get a debug line.
      if ((l + 1) % 10 != 0 && l + 1 != T)
        log::debug(log::kWeights, "  Layer {}: {} experts in {:.1f}s (io={:.1f}s {}={:.1f}s) [{}/{}]", L, E, layer_secs,
                  io, tx.conversion, conv[i], l + 1, T);
      else
        syscheck::log_memory_usage(fmt::format("{}: {}/{} layers ({:.1f}s/layer, io={:.1f}s {}={:.1f}s)",
                                               tx.layers_label, l + 1, T, layer_secs, io, tx.conversion, conv[i]));
    }
    // Bytes count routed experts only until the shared pass adds its share.
    if (!report(l + 1, (l + 1) * layer_bytes)) return fail(kCancelled);
  }

  // Shared experts are pushed after every routed chunk, one record per layer per target.
  if (cfg.n_shared_experts > 0) {
    for (const auto& t : targets_) log::debug(log::kWeights, fmt::runtime(texts(t.kind).shared_start), T);
    for (uint64_t l = 0; l < T; ++l) {
      const uint64_t L = cfg.first_k_dense_replace + l;
      auto e = load_and_quantize_expert(fmt::format("{}.layers.{}.mlp.shared_experts", shards_.prefix, L),
                                        shards_.index.weight_map, shards_.shards, G, widths);
      if (!e) return std::unexpected(e.error());
      if (auto r = shards_.check_intact(); !r) return std::unexpected(r.error());
      AsyncWriter::Batch batch(targets_.size());
      for (std::size_t i = 0; i < targets_.size(); ++i) {
        batch[i].push_back(convert(targets_[i], *e));
        const uint32_t v = expert_record_checksum(batch[i].back());
        // A single-record layer still gets a layer checksum, built from a one-element span.
        sidecars[i].shared.layers.push_back(layer_checksum(std::span(&v, 1)));
      }
      auto shared = std::make_shared<AsyncWriter::Batch>(std::move(batch));
      if (keep != nullptr && l >= keep->start && l - keep->start < keep->count) kept_shared.push_back(shared);
      writer.push(std::move(shared));
      shards_.evict_layer(L);
      // Routed bytes are already complete here; only the shared part grows.
      if (!report(T, T * layer_bytes + (l + 1) * shared_bytes)) return fail(kCancelled);
    }
  }

  // The writer must drain every queued batch before the files are flushed and closed.
  if (auto r = writer.finish(); !r) return r;
  for (auto& o : outs) {
    if (auto r = o.writer->close(true); !r) return failf("Flush error: {}", r.error());
    o.writer.reset();
  }
  // Each sidecar goes into place before its cache: whoever finds the cache
  // finds its sidecar.
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    // The layout gives the expected file size and record sizes that the sidecar records for later
    // checks.
    const CacheLayout layout = targets_[i].kind == CacheKind::Cpu ? cpu_cache_layout(cfg, G, targets_[i].bits, T)
                                                                  : marlin_cache_layout(cfg, G, targets_[i].bits, T);
    CacheSidecar& sc = sidecars[i];
    sc.cache_bytes = layout.file_bytes();
    sc.routed.record_bytes = layout.record;
    sc.routed.records_per_layer = E;
    sc.shared.record_bytes = layout.shared_record;
    // Layers have no shared record when the layout's shared record size is zero.
    sc.shared.records_per_layer = layout.shared_record > 0 ? 1 : 0;
    if (auto r = write_sidecar(targets_[i].path, sc); !r) return r;
  }
  // Renamed only once every file is complete, so that a waiter that finds one
  // of them finds them all.
  for (std::size_t i = 0; i < outs.size(); ++i) {
    std::error_code ec;
    fs::rename(outs[i].tmp, targets_[i].path, ec);
    if (ec) return failf(fmt::runtime(texts(targets_[i].kind).rename_failed), ec.message());
    outs[i].committed = true;
  }
  // Chunks of one layer sit next to each other in `kept_layers`, so a new layer starts whenever
  // the layer index changes: (0,a),(0,b),(1,c) give two layers.
  if (keep != nullptr) {
    // The writer is done with the kept batches: the CPU records move out (the
    // writer freed the others once written).
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      if (targets_[i].kind != CacheKind::Cpu) continue;
      LoadedExperts le;
      for (std::size_t c = 0; c < kept_layers.size(); ++c) {
        if (c == 0 || kept_layers[c].first != kept_layers[c - 1].first) le.layers.emplace_back();
        for (auto& x : (*kept_layers[c].second)[i]) le.layers.back().push_back(std::move(x));
      }
      for (auto& b : kept_shared) le.shared.push_back(std::move((*b)[i][0]));
      keep->cpu = std::move(le);
    }
  }
  // Drops the kept references, evicts every mapped page, closes the shards and returns heap memory
  // before the final report.
  kept_layers.clear();
  kept_shared.clear();
  shards_.evict_all();
  shards_.shards.clear();
  release_heap();
  const double secs = secs_since(t0);
  for (const auto& t : targets_) {
    std::error_code ec;
    const auto size = fs::file_size(t.path, ec);
    // A size that cannot be read is reported as 0 GB, and the rate is 0 when no time has passed.
    const double gb = ec ? 0.0 : static_cast<double>(size) / 1e9;
    if (t.kind == CacheKind::Cpu)
      log::info(log::kWeights, "CPU INT{} cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s)", t.bits, gb, secs,
                secs > 0 ? gb / secs : 0.0);
    else
      log::info(log::kWeights, "Marlin cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s)", gb, secs,
                secs > 0 ? gb / secs : 0.0);
    syscheck::log_memory_usage(texts(t.kind).mem_after);
  }
  return {};
}

}  // namespace talvek
