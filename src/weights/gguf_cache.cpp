/*
 * Builds and loads the CPU expert cache made from a GGUF file. The build checks every expert
 * tensor against config.json and picks one width for gate/up and one for down. It then decodes
 * each expert's blocks to BF16, quantizes them and lays them out for the CPU kernels, streaming
 * the records through an AsyncWriter into a temporary file. Routed experts are processed in
 * parallel chunks per layer; one shared-expert record per layer follows. The header's tail carries
 * the shared count, quantizer and both widths, and a sidecar holds the source's identity and
 * per-layer checksums; the file is renamed into place only after both are written. Loading reads
 * the widths back, checks the exact file size and verifies the requested layers against the
 * sidecar.
 */
#include "weights/gguf_cache.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "core/bf16.hpp"
#include "core/checksum.hpp"
#include "core/log.hpp"
#include "core/timing.hpp"
#include "core/pool.hpp"
#include "formats/ggml_blocks.hpp"
#include "platform/syscheck.hpp"
#include "weights/cache_io.hpp"
#include "weights/cache_sidecar.hpp"
#include "weights/caches.hpp"
#include "weights/quantize.hpp"
#include "weights/record_writer.hpp"
#include "weights/cpu_layout.hpp"

namespace talvek {

namespace fs = std::filesystem;

namespace {


// The index p means 0 gate, 1 up, 2 down, both in GGUF tensor names and in error messages.
constexpr const char* kProj[3] = {"gate", "up", "down"};

// BF16 values of the first n elements of a GGML tensor's bytes (whole blocks;
// a partial last block gives zeros), as the f32 decoders and the round to
// BF16 would give them, one block at a time.
void decode_to_bf16(GgmlType t, const uint8_t* src, uint64_t n, uint16_t* out) {
  // The stack buffer holds 256 floats. Types with one element per block decode 256 elements per
  // step; the others decode one block per step, so a block must hold at most 256 elements.
  const uint64_t be = ggml_block_elems(t), bb = ggml_block_bytes(t);
  float buf[256];
  const uint64_t per = be == 1 ? 256 : be;  // elements decoded per step
  // For example, with a block of 32 and n = 100, three blocks (96 values) are decoded and the last
  // 4 are set to 0. With one-element blocks and n = 600, the steps are 256, 256 and 88.
  const uint64_t whole = n / be * be;
  for (uint64_t i = 0; i < whole; i += per) {
    const uint64_t m = std::min(per, whole - i);
    // The source offset converts the element index into a byte offset: whole blocks before i,
    // times the block's byte size.
    decode_blocks(t, src + i / be * bb, m / be, buf);
    for (uint64_t k = 0; k < m; ++k) out[i + k] = f32_to_bf16(buf[k]);
  }
  for (uint64_t i = whole; i < n; ++i) out[i] = 0;
}

QuantWeight quantize_to(unsigned bits, std::span<const uint16_t> data, uint64_t rows, uint64_t cols, uint64_t gs,
                        Quantizer q) {
  // Only INT4 takes the quantizer; INT8 ignores it.
  if (bits == 4) return quantize_int4(data, rows, cols, gs, q);
  return quantize_int8(data, rows, cols, gs);
}

ExpertWeights quantize_bf16(std::span<const uint16_t> gate, std::span<const uint16_t> up, std::span<const uint16_t> down,
                            uint64_t inter, uint64_t hidden, uint64_t gs, GgufWidths w, Quantizer q) {
  // Gate and up are inter rows of hidden values. Down is hidden rows of inter values.
  return {quantize_to(w.w13, gate, inter, hidden, gs, q), quantize_to(w.w13, up, inter, hidden, gs, q),
          quantize_to(w.w2, down, hidden, inter, gs, q)};
}

using ExpertBlocks = GgufExpertBlocks;

Result<UnifiedExpertWeights> expert_from_blocks(const ExpertBlocks& b, uint64_t inter, uint64_t hidden, uint64_t gs,
                                                GgufWidths w, Quantizer q) {
  auto e = gguf_expert_quantized(b, inter, hidden, gs, w, q);
  if (!e) return std::unexpected(e.error());
  return cpu_layout_mixed(*e);
}

// The bytes a tensor must hold for `experts` runs of `n` elements each.
Result<std::span<const uint8_t>> expert_view(const GgufFile& f, const std::string& name, uint64_t experts, uint64_t n,
                                             const char* missing) {
  const GgufTensorInfo* t = f.find(name);
  if (t == nullptr) return fail(fmt::format(fmt::runtime(missing), name));
  auto data = f.tensor_data(*t);
  if (!data) return data;
  // This is the byte size of n elements in whole blocks, so every expert starts on a block
  // boundary.
  const uint64_t per = ggml_whole_block_bytes(t->ggml_type, n);
  if (t->n_elements < u128(experts) * n || data->size() < u128(experts) * per)
    return failf("Tensor '{}' holds {} elements ({} bytes), {} experts of {} elements need {} bytes", name,
                 t->n_elements, data->size(), experts, n, static_cast<uint64_t>(u128(experts) * per));
  return data;
}

}  // namespace

// Each projection's type is checked just before it is decoded. If a later projection lacks a
// decoder, the earlier ones have already been decoded. All three take inter × hidden elements;
// shared experts pass the shared width as inter.
Result<ExpertWeights> gguf_expert_quantized(const GgufExpertBlocks& b, uint64_t inter, uint64_t hidden, uint64_t gs,
                                            GgufWidths w, Quantizer q) {
  const uint64_t n = inter * hidden;
  AVec<uint16_t> bf[3];
  for (int p = 0; p < 3; ++p) {
    if (!has_block_decoder(b.type[p]))
      return failf("Failed to dequant {}: Dequantization not implemented for {}", kProj[p], ggml_type_name(b.type[p]));
    bf[p].resize(n);
    decode_to_bf16(b.type[p], b.data[p].data(), n, bf[p].data());
  }
  return quantize_bf16(bf[0], bf[1], bf[2], inter, hidden, gs, w, q);
}

std::string cache_path_gguf_avx2(const std::string& cache_dir, uint64_t gs, Quantizer q) {
  // The group size and quantizer are part of the file name, so caches built with different
  // settings sit side by side.
  return (fs::path(cache_dir) / fmt::format("experts_gguf_avx2_g{}{}.bin", gs, quantizer_suffix(q)))
      .string();
}

// One merged-looking name anywhere switches the whole file to merged naming.
bool gguf_merged_experts(const GgufFile& f) {
  for (const auto& name : f.tensor_names)
    if (name.find("ffn_gate_exps") != std::string::npos) return true;
  return false;
}

// The merged form ignores the expert, e.g. "blk.3.ffn_down_exps.weight". The per-expert form
// includes it, e.g. "blk.3.ffn_down.5.weight" for layer 3, expert 5, down.
std::string gguf_expert_tensor(bool merged, uint64_t layer, uint64_t expert, int proj) {
  if (merged) return fmt::format("blk.{}.ffn_{}_exps.weight", layer, kProj[proj]);
  return fmt::format("blk.{}.ffn_{}.{}.weight", layer, kProj[proj], expert);
}

namespace {

std::string dims_text(std::span<const uint64_t> d) { return fmt::format("[{}]", fmt::join(d, ", ")); }

// Dimensions without trailing 1s: writers may leave a last dimension of 1
// out (a merged tensor of one expert is 2-D).
std::vector<uint64_t> trimmed(std::vector<uint64_t> d) {
  while (!d.empty() && d.back() == 1) d.pop_back();
  // For example, [2048, 768, 1] and [2048, 768] compare equal after trimming.
  return d;
}

// One expert tensor against what config.json implies for it: its dimensions
// (fastest-varying first, as stored), rows of whole blocks, an offset on the
// file's alignment, and its type's byte size filling its place in the file
// (the bytes up to the next tensor, less the alignment's padding): a type id
// that does not match the data makes the size disagree with the place.
Result<void> check_expert_tensor(const GgufFile& f, const GgufTensorInfo& t, std::vector<uint64_t> want,
                                 const std::string& meaning) {
  if (trimmed(t.dims) != trimmed(want))
    return failf("GGUF tensor '{}' has shape {} ({}); config.json implies {} ({}, fastest-varying dimension first)",
                 t.name, dims_text(t.dims), ggml_type_name(t.ggml_type), dims_text(want), meaning);
  const uint64_t be = ggml_block_elems(t.ggml_type);
  // want[0] is the row length, and a row must hold whole blocks.
  if (want[0] % be != 0)
    return failf("GGUF tensor '{}' ({}) has rows of {} values, which are not whole blocks of {}", t.name,
                 ggml_type_name(t.ggml_type), want[0], be);
  if (t.offset % f.alignment != 0)
    return failf("GGUF tensor '{}' starts at data offset {}, which is not a multiple of the file's alignment {}",
                 t.name, t.offset, f.alignment);
  auto data = f.tensor_data(t);  // "exceeds file size" when it runs past the file
  if (!data) return std::unexpected(data.error());
  // room is the span from this tensor's start to the next tensor (or to the file's end).
  const uint64_t size = data->size(), room = f.room(t);
  // The last tensor's place runs to the end of the file, which writers pad
  // to the alignment too (or end right after the data).
  if (size > room || room - size >= f.alignment)
    return failf("GGUF tensor '{}' of shape {} takes {} bytes as {}, but {} bytes lie between its start and {}: its "
                 "type id does not match its data",
                 t.name, dims_text(t.dims), size, ggml_type_name(t.ggml_type), room,
                 f.last_in_file(t) ? "the end of the file" : "the next tensor's");
  // Other tensors may be of any type: only the experts' values are needed.
  if (!has_block_decoder(t.ggml_type))
    return failf("GGUF tensor '{}' has type {}, which Talvek cannot compute: expert tensors must be one of {}", t.name,
                 ggml_type_name(t.ggml_type), decodable_ggml_type_names());
  return {};
}

}  // namespace

Result<void> check_gguf_expert_tensors(const GgufFile& f, const ModelConfig& cfg, uint64_t first, uint64_t count) {
  const bool merged = gguf_merged_experts(f);
  const uint64_t H = cfg.hidden_size, I = cfg.moe_intermediate_size, E = cfg.n_routed_experts;
  const std::string gu = fmt::format("hidden_size {} × moe_intermediate_size {}", H, I);
  const std::string dn = fmt::format("moe_intermediate_size {} × hidden_size {}", I, H);
  for (uint64_t l = first; l < first + count; ++l) {
    // The layers are counted from the first MoE layer, so GGUF layer numbers are offset by the
    // dense layers.
    const uint64_t L = cfg.first_k_dense_replace + l;
    // Merged files have one tensor per projection, so only e = 0 is checked. That tensor carries E
    // as its third dimension.
    for (uint64_t e = 0; e < (merged ? 1 : E); ++e)
      for (int p = 0; p < 3; ++p) {
        const std::string name = gguf_expert_tensor(merged, L, e, p);
        const GgufTensorInfo* t = f.find(name);
        if (t == nullptr) return failf("Missing tensor: {}", name);
        std::vector<uint64_t> want = p == 2 ? std::vector<uint64_t>{I, H} : std::vector<uint64_t>{H, I};
        std::string meaning = p == 2 ? dn : gu;
        if (merged) {
          want.push_back(E);
          meaning += fmt::format(" × {} experts", E);
        }
        if (auto r = check_expert_tensor(f, *t, want, meaning); !r) return r;
      }
    // Per-expert files name their experts: one past the configured count means
    // the file holds another model's experts.
    if (!merged && f.find(gguf_expert_tensor(false, L, E, 0)) != nullptr)
      return failf("GGUF tensor '{}' is an expert config.json does not have: n_routed_experts = {}",
                   gguf_expert_tensor(false, L, E, 0), E);
    if (cfg.n_shared_experts == 0) continue;
    const auto names = f.find_shared_expert_tensors(L);
    if (!names) continue;  // the loads say what they make of a layer without them
    const uint64_t S = cfg.n_shared_experts * I;
    for (int p = 0; p < 3; ++p) {
      const GgufTensorInfo* t = f.find((*names)[p]);
      if (t == nullptr) return failf("Missing shared tensor: {}", (*names)[p]);
      const auto want = p == 2 ? std::vector<uint64_t>{S, H} : std::vector<uint64_t>{H, S};
      const std::string meaning =
          p == 2 ? fmt::format("n_shared_experts × moe_intermediate_size {} × hidden_size {}", S, H)
                 : fmt::format("hidden_size {} × n_shared_experts × moe_intermediate_size {}", H, S);
      if (auto r = check_expert_tensor(f, *t, want, meaning); !r) return r;
    }
  }
  return {};
}

GgufWidths choose_gguf_widths(const GgufFile& f, const ModelConfig& cfg, uint64_t moe_layers) {
  const bool merged = gguf_merged_experts(f);
  // Each width starts from GgufWidths' defaults and is raised to the widest cpu_bits seen.
  GgufWidths w;
  std::map<std::string, GgmlType> gu, down;  // by name: the order the messages list them in
  for (uint64_t l = 0; l < moe_layers; ++l) {
    const uint64_t L = cfg.first_k_dense_replace + l;
    // Expert 0's gate tensor (proj 0) sets w13 and its down tensor sets w2, layer by layer; up is
    // not inspected.
    if (const auto* t = f.find(gguf_expert_tensor(merged, L, 0, 0))) {
      w.w13 = std::max<unsigned>(w.w13, ggml_traits(t->ggml_type).cpu_bits);
      gu.emplace(ggml_type_name(t->ggml_type), t->ggml_type);
    }
    if (const auto* t = f.find(gguf_expert_tensor(merged, L, 0, 2))) {
      w.w2 = std::max<unsigned>(w.w2, ggml_traits(t->ggml_type).cpu_bits);
      down.emplace(ggml_type_name(t->ggml_type), t->ggml_type);
    }
  }
  // The warning is given once per distinct type whose traits mark the CPU width as inexact. The
  // names come back sorted, for the debug line.
  auto warn_inexact = [](const std::map<std::string, GgmlType>& types, const char* what, unsigned bits) {
    std::vector<std::string> names;
    for (const auto& [name, t] : types) {
      if (!ggml_traits(t).cpu_exact) log::warn(log::kWeights, "GGUF {} type {} will be rounded to INT{} (not an exact match)", what, name, bits);
      names.push_back(name);
    }
    return names;
  };
  const auto gu_names = warn_inexact(gu, "gate/up", w.w13);
  const auto down_names = warn_inexact(down, "down", w.w2);
  log::debug(log::kWeights, "GGUF types: gate/up=[{}] → INT{}, down=[{}] → INT{}{}", fmt::join(gu_names, ", "), w.w13,
            fmt::join(down_names, ", "), w.w2, w.w13 != w.w2 ? " (mixed precision)" : "");
  return w;
}

uint64_t expected_gguf_cpu_cache_size(const ModelConfig& cfg, uint64_t gs, unsigned w13_bits, unsigned w2_bits,
                                      uint64_t layers, uint64_t shared_count, uint64_t shared_inter) {
  // One record's bytes hold the expert's matrices at the two widths.
  const u128 r = record_bytes(cpu_expert_byte_sizes_mixed(cfg.hidden_size, cfg.moe_intermediate_size, gs, w13_bits, w2_bits));
  // Layout: header, then layers × E routed records, then one shared record per layer whatever the
  // shared count (the shared experts are one record of width shared_inter).
  u128 total = u128(kCacheHeaderSize) + u128(layers) * cfg.n_routed_experts * r;
  if (shared_count > 0)
    total += u128(layers) * record_bytes(cpu_expert_byte_sizes_mixed(cfg.hidden_size, shared_inter, gs, w13_bits, w2_bits));
  // The total saturates instead of wrapping, so an overflowing configuration expects a size that
  // no file has.
  return total > u128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(total);
}

UnifiedExpertWeights gguf_expert_from_f32(std::span<const float> gate, std::span<const float> up,
                                                       std::span<const float> down, uint64_t inter, uint64_t hidden,
                                          uint64_t gs, unsigned w13_bits, unsigned w2_bits, Quantizer q) {
  const uint64_t n = inter * hidden;
  // Each span must hold n values. When n is 0 the test never fires, so n - 1 cannot wrap.
  for (auto s : {gate, up, down})
    if (s.size() < n) TALVEK_CHECK_INDEX(n - 1, s.size());
  AVec<uint16_t> bf[3];
  const std::span<const float> src[3] = {gate, up, down};
  for (int p = 0; p < 3; ++p) {
    bf[p].resize(n);
    for (uint64_t i = 0; i < n; ++i) bf[p][i] = f32_to_bf16(src[p][i]);
  }
  return cpu_layout_mixed(quantize_bf16(bf[0], bf[1], bf[2], inter, hidden, gs, {w13_bits, w2_bits}, q));
}

Result<GgufWidths> streaming_build_cpu_cache_from_gguf(const GgufCacheBuild& req) {
  const auto t0 = Clock::now();
  const std::string& gguf_path = req.gguf_path;
  const std::string& cache_path = req.cache_path;
  const ModelConfig& cfg = req.config;
  const uint64_t gs = req.group_size, T = req.moe_layers, hash = req.config_hash;
  const ProgressHook& progress = req.progress;
  log::debug(log::kWeights, "Building GGUF→AVX2 CPU cache: {} MoE layers → {}", T, cache_path);
  syscheck::log_memory_usage("before streaming_build_cpu_cache_from_gguf");
  auto opened = GgufFile::open(gguf_path);
  if (!opened) return std::unexpected(opened.error());
  // The file is held in an optional so it can be reset, which unmaps it, before this function
  // returns.
  std::optional<GgufFile> f = std::move(*opened);
  if (auto c = check_gguf_expert_tensors(*f, cfg, 0, T); !c) return std::unexpected(c.error());
  const GgufWidths w = choose_gguf_widths(*f, cfg, T);
  const uint64_t H = cfg.hidden_size, I = cfg.moe_intermediate_size, E = cfg.n_routed_experts;
  const uint64_t S = cfg.n_shared_experts * I;
  // The group size is checked against the wider of the two widths.
  if (auto e = group_size_error(gs, std::max(w.w13, w.w2))) return failf("GGUF experts: {}", *e);
  // S is 0 without shared experts, and 0 passes the test.
  for (uint64_t x : {H, I, S})
    if (x % gs != 0)
      return failf("GGUF experts: hidden_size={}, intermediate size {} and shared intermediate size {} must be "
                   "multiples of the group size {}",
                   H, I, S, gs);

  std::error_code ec;
  fs::create_directories(fs::path(cache_path).parent_path(), ec);
  if (ec) return failf("Failed to create cache dir: {}", ec.message());
  std::vector<Output> outs(1);
  // Records go to a temporary file first. cache_path only ever names a finished file, because the
  // rename comes last.
  outs[0].tmp = with_extension(cache_path, ".bin.tmp");
  auto writer_file = BufferedWriter::create(outs[0].tmp);
  if (!writer_file) return failf("Failed to create GGUF CPU cache file: {}", writer_file.error());
  outs[0].writer = std::move(*writer_file);
  CacheHeader hdr;
  hdr.version = kGgufCpuCacheVersion;
  hdr.hidden_size = H;
  hdr.intermediate_size = I;
  hdr.num_experts = E;
  hdr.num_layers = T;
  hdr.group_size = gs;
  hdr.config_hash = cache_hash(hash, req.quantizer);
  // Tail layout: the shared count in the low 40 bits, the quantizer's bits from quantizer_tail,
  // w13 in bits 48–55 and w2 in bits 56–63.
  hdr.tail = (cfg.n_shared_experts & 0xFFFFFFFFFFull) | quantizer_tail(req.quantizer) | (uint64_t{w.w13} << 48) |
             (uint64_t{w.w2} << 56);
  const auto hb = hdr.encode();
  if (auto r = outs[0].writer->write(hb.data(), hb.size()); !r) return failf("Write error: {}", r.error());
  // The sidecar: the GGUF file's identity now and the records' checksums.
  CacheSidecar sidecar;
  // The sidecar stores a CRC32C of the encoded header bytes.
  sidecar.header = crc32c(0, hb);
  auto source = CacheSources::gguf(gguf_path, f->data_offset).identify();
  if (!source) return std::unexpected(source.error());
  sidecar.sources = std::move(*source);

  const bool merged = gguf_merged_experts(*f);
  const uint64_t n = H * I;
  uint64_t gguf_bytes_total = 0;  // for progress: the expert tensors' bytes
  // The byte total drives progress only. Tensors whose byte size cannot be computed are left out,
  // and merged tensors count once per layer.
  for (uint64_t l = 0; l < T; ++l)
    for (int p = 0; p < 3; ++p)
      for (uint64_t e = 0; e < (merged ? 1 : E); ++e)
        if (const auto* t = f->find(gguf_expert_tensor(merged, cfg.first_k_dense_replace + l, e, p)))
          if (auto b = ggml_tensor_bytes(t->ggml_type, t->n_elements)) gguf_bytes_total += *b;
  uint64_t gguf_bytes_done = 0;
  if (!progress.report({"build", "gguf", 0, T, 0, gguf_bytes_total})) return fail(kCancelled);

  AsyncWriter writer(outs);
  // A chunk is 8 experts per pool thread, at least 16. For example, 12 threads give chunks of 96.
  const uint64_t chunk = std::max<uint64_t>(8 * pool::num_threads(), 16);
  for (uint64_t l = 0; l < T; ++l) {
    const uint64_t L = cfg.first_k_dense_replace + l;
    const auto tl = Clock::now();
    std::span<const uint8_t> views[3];  // merged tensors
    GgmlType types[3]{};
    // Merged tensors are looked up once per layer, and their size is checked for all E experts.
    if (merged) {
      for (int p = 0; p < 3; ++p) {
        const std::string name = gguf_expert_tensor(true, L, 0, p);
        auto v = expert_view(*f, name, E, n, "Missing tensor: {}");
        if (!v) return std::unexpected(v.error());
        views[p] = *v;
        types[p] = f->find(name)->ggml_type;
      }
    }
    // There is one checksum per expert, indexed by the absolute expert number, so parallel workers
    // never share a slot.
    std::vector<uint32_t> values(E);
    for (uint64_t e0 = 0; e0 < E; e0 += chunk) {
      if (progress.cancelled()) return fail(kCancelled);
      const uint64_t e1 = std::min(E, e0 + chunk);
      auto batch = std::make_shared<AsyncWriter::Batch>(1);
      (*batch)[0].resize(e1 - e0);
      // Workers cannot return a Result, so each records its error in its own slot. After the join,
      // the lowest-numbered failing expert fails the build.
      std::vector<std::string> errors(e1 - e0);
      pool::parallel_for(e0, e1, [&](std::size_t e) {
        ExpertBlocks b;
        for (int p = 0; p < 3; ++p) {
          if (merged) {
            // Expert e's blocks start e × per bytes into the merged tensor.
            const uint64_t per = ggml_whole_block_bytes(types[p], n);
            b.data[p] = views[p].subspan(e * per, per);
            b.type[p] = types[p];
          } else {
            auto v = expert_view(*f, gguf_expert_tensor(false, L, e, p), 1, n, "Missing tensor: {}");
            if (!v) {
              errors[e - e0] = v.error();
              return;
            }
            b.data[p] = *v;
            b.type[p] = f->find(gguf_expert_tensor(false, L, e, p))->ggml_type;
          }
        }
        auto x = expert_from_blocks(b, I, H, gs, w, req.quantizer);
        if (!x) {
          errors[e - e0] = x.error();
          return;
        }
        // The checksum is taken before the record is moved into the batch.
        values[e] = expert_record_checksum(*x);
        (*batch)[0][e - e0] = std::move(*x);
      });
      for (const auto& err : errors)
        if (!err.empty()) return fail(err);
      // The mapping is checked after each chunk is decoded and before its records are handed to
      // the writer.
      if (auto r = f->mmap.check_intact("GGUF file"); !r) return std::unexpected(r.error());
      // Batches are pushed in chunk order, so records land in expert order within each layer.
      writer.push(std::move(batch));
    }
    // The layer's checksum combines the E per-expert values.
    sidecar.routed.layers.push_back(layer_checksum(values));
    // This layer's blocks are consumed: drop their pages.
    for (int p = 0; p < 3; ++p)
      for (uint64_t e = 0; e < (merged ? 1 : E); ++e)
        if (const auto* t = f->find(gguf_expert_tensor(merged, L, e, p)))
          if (auto d = f->tensor_data(*t)) {
            // The offset is measured from the mapping's start. Each consumed tensor's bytes are
            // both released and counted as done for progress.
            f->mmap.advise(MappedFile::Advice::DontNeed, static_cast<std::size_t>(d->data() - f->mmap.data()), d->size());
            gguf_bytes_done += d->size();
          }
    const double secs = secs_since(tl);
    const uint64_t j = l + 1;
    // Every fifth layer, and the last, logs memory usage instead of the plain timing line.
    if (j % 5 != 0 && j != T)
      log::debug(log::kWeights, "  Layer {}: {} experts in {:.1f}s [{}/{}]", L, E, secs, j, T);
    else
      syscheck::log_memory_usage(fmt::format("GGUF→AVX2 cache: {}/{} layers ({:.1f}s/layer)", j, T, secs));
    if (!progress.report({"build", "gguf", j, T, gguf_bytes_done, gguf_bytes_total})) return fail(kCancelled);
  }

  // Shared experts come after all routed layers: one record per layer, with S as the intermediate
  // size.
  if (cfg.n_shared_experts > 0) {
    log::debug(log::kWeights, "Streaming shared experts for GGUF cache ({} layers)...", T);
    for (uint64_t l = 0; l < T; ++l) {
      const uint64_t L = cfg.first_k_dense_replace + l;
      auto names = f->find_shared_expert_tensors(L);
      if (!names) return failf("Missing shared expert tensors for layer {}", L);
      ExpertBlocks b;
      for (int p = 0; p < 3; ++p) {
        auto v = expert_view(*f, (*names)[p], 1, H * S, "Missing shared tensor: {}");
        if (!v) return std::unexpected(v.error());
        b.data[p] = *v;
        b.type[p] = f->find((*names)[p])->ggml_type;
      }
      auto x = expert_from_blocks(b, S, H, gs, w, req.quantizer);
      if (!x) return std::unexpected(x.error());
      if (auto r = f->mmap.check_intact("GGUF file"); !r) return std::unexpected(r.error());
      const uint32_t v = expert_record_checksum(*x);
      // A shared layer has a single record, so its layer checksum covers one value.
      sidecar.shared.layers.push_back(layer_checksum(std::span(&v, 1)));
      auto batch = std::make_shared<AsyncWriter::Batch>(1);
      (*batch)[0].push_back(std::move(*x));
      writer.push(std::move(batch));
    }
  }

  // finish has to complete before the close, so every pushed batch is on disk when the file is
  // flushed.
  if (auto r = writer.finish(); !r) return std::unexpected(r.error());
  if (auto r = outs[0].writer->close(true); !r) return failf("Flush error: {}", r.error());
  outs[0].writer.reset();
  // The expected sizes come from the same layout the loader checks, not from bytes counted while
  // writing.
  const CacheLayout layout = gguf_cache_layout(cfg, gs, w.w13, w.w2, T);
  sidecar.cache_bytes = layout.file_bytes();
  sidecar.routed.record_bytes = layout.record;
  sidecar.routed.records_per_layer = E;
  sidecar.shared.record_bytes = layout.shared_record;
  sidecar.shared.records_per_layer = layout.shared_record > 0 ? 1 : 0;
  // The sidecar is written before the rename, so it is in place before the cache appears under
  // cache_path.
  if (auto r = write_sidecar(cache_path, sidecar); !r) return std::unexpected(r.error());
  fs::rename(outs[0].tmp, cache_path, ec);
  if (ec) return failf("Failed to rename GGUF CPU cache file: {}", ec.message());
  outs[0].committed = true;
  // The mapping's pages are released before the file is unmapped.
  f->drop_pages();
  f.reset();  // unmaps the file
  release_heap();
  const double secs = secs_since(t0);
  const auto size = fs::file_size(cache_path, ec);
  const double gb = ec ? 0.0 : static_cast<double>(size) / 1e9;
  log::info(log::kWeights, "GGUF→AVX2 cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s), w13=INT{}, w2=INT{}", gb, secs,
            secs > 0 ? gb / secs : 0.0, w.w13, w.w2);
  syscheck::log_memory_usage("after streaming_build_cpu_cache_from_gguf");
  return w;
}

Result<void> build_gguf_cpu_cache_locked(const GgufCacheBuild& req) {
  LockedBuild b;
  b.target = req.cache_path;
  b.name = "GGUF CPU";
  b.what = "GGUF→AVX2 CPU";
  b.layers = req.moe_layers;
  b.requested_group_size = req.group_size;
  b.progress = req.progress;
  b.invalid = req.invalid;
  // An up-to-date file at cache_path reports the requested group size without building.
  b.ready = [&]() -> std::optional<uint64_t> {
    if (fresh_file(req.cache_path, req.invalid)) return req.group_size;
    return std::nullopt;
  };
  // The build's widths are not returned. The caller gets only the group size, and the loader reads
  // the widths back from the header tail.
  b.build = [&](BuildLock&) -> Result<uint64_t> {
    auto w = streaming_build_cpu_cache_from_gguf(req);
    if (!w) return std::unexpected(w.error());
    return req.group_size;
  };
  auto r = run_locked_build(b);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<GgufCpuCache> load_gguf_cpu_cache(const CacheRead& r) {
  const auto t0 = Clock::now();
  const ModelConfig& cfg = r.config;
  const std::string& path = r.path;
  const uint64_t gs = r.group_size, start = r.first_layer, count = r.layer_count;
  auto opened = open_cache(path, CacheFileKind{"GGUF CPU cache", "GGUF CPU", kGgufCpuCacheVersion}, cfg,
                           r.total_layers, gs, r.config_hash, r.quantizer);
  if (!opened) return std::unexpected(opened.error());
  MappedFile& mf = opened->file;
  const unsigned char* data = mf.data();
  const uint64_t size = mf.size();
  const CacheHeader& h = opened->header;
  // The loader takes the shared count from the tail's low 16 bits.
  const uint64_t num_shared = h.tail & 0xFFFF;
  if (num_shared != cfg.n_shared_experts)
    return failf("Shared expert count mismatch: cache={}, config={}", num_shared, cfg.n_shared_experts);
  // The widths are read back from bits 48 and 56. Only 4 and 8 are accepted.
  const unsigned w13 = static_cast<unsigned>((h.tail >> 48) & 0xFF), w2 = static_cast<unsigned>(h.tail >> 56);
  if (w13 != 4 && w13 != 8) return failf("Invalid w13_bits in cache: {}", w13);
  if (w2 != 4 && w2 != 8) return failf("Invalid w2_bits in cache: {}", w2);
  const uint64_t H = cfg.hidden_size, I = cfg.moe_intermediate_size, E = cfg.n_routed_experts;
  const uint64_t S = num_shared * I, file_layers = h.num_layers;
  // The size must match exactly. A file that was truncated, padded, or built with other widths or
  // another shared count fails here.
  const uint64_t expected = expected_gguf_cpu_cache_size(cfg, gs, w13, w2, file_layers, num_shared, S);
  if (size != expected) return failf("GGUF CPU cache size mismatch: expected {} bytes, got {}", expected, size);
  // Written as count > file_layers - start so that start + count is never computed where it could
  // overflow.
  if (start > file_layers || count > file_layers - start)
    return failf("Range [{}, {}) exceeds total MoE layers {}", start, start + count, file_layers);

  log::debug(log::kWeights, "Loading GGUF→AVX2 CPU cache: w13=INT{}, w2=INT{}, {} layers ({})", w13, w2, count, path);
  const uint64_t rec = static_cast<uint64_t>(record_bytes(cpu_expert_byte_sizes_mixed(H, I, gs, w13, w2)));
  const uint64_t srec = num_shared > 0 ? static_cast<uint64_t>(record_bytes(cpu_expert_byte_sizes_mixed(H, S, gs, w13, w2))) : 0;
  // Routed records start right after the header. Shared records start after all file_layers × E
  // routed records, so both bases are passed.
  auto layers = read_cache_layers(
      mf, kCacheHeaderSize, rec, E, kCacheHeaderSize + file_layers * E * rec, srec, start, count, "GGUF CPU", "gguf",
      r.progress,
      [&](uint64_t off, bool shared) { return stored_cpu_record(data, off, H, shared ? S : I, gs, w13, w2); });
  if (!layers) return std::unexpected(layers.error());
  // The requested layers are checked against the sidecar's checksums only after all of them are
  // read.
  if (auto v = verify_cache_layers(r.sidecar, mf, start, count); !v) return std::unexpected(v.error());
  auto& [out, offset] = *layers;
  const uint64_t shared_count = num_shared > 0 ? count : 0;
  if (num_shared > 0) log::debug(log::kWeights, "  Loaded {} shared experts (GGUF→AVX2)", shared_count);
  mf.advise_all(MappedFile::Advice::DontNeed);
  log::debug(log::kWeights, "GGUF→AVX2 CPU cache loaded in {:.1f}s: {} layers × {} experts (+ {} shared), {:.1f} GB",
            secs_since(t0), count, E, shared_count, static_cast<double>(offset) / 1e9);
  return GgufCpuCache{std::move(out), w13, w2};
}

}  // namespace talvek
