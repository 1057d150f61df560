/*
 * Implements the cache machinery shared by the CPU and Marlin builds and loads: the fixed 64-byte
 * header, a 4 MiB buffered file writer, the set of opened MoE shards with per-layer page control,
 * shape and dimension checks, parallel expert loading, CPU counting and the checks made when a
 * cache is opened. A build runs open_moe_shards, then validate_checkpoint before anything is
 * written, then load_layer_experts per layer, whose records write_expert_record streams through a
 * BufferedWriter. A BufferedWriter is used as create, any number of write and checkpoint calls,
 * then close. Its buffer, fill level, byte count and checkpoint marks are the state those calls
 * share. open_cache later maps a finished file and rejects it unless its header matches the model,
 * group size, quantizer and hash.
 */
#include "weights/cache_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/heap.hpp"
#include "core/log.hpp"
#include "core/mmap.hpp"
#include "core/pool.hpp"
#include "weights/marlin.hpp"
#include "weights/quantize.hpp"

namespace talvek {

namespace {
// memcpy stores the value's bytes in host order with no alignment requirement on p, so fields can
// sit at any header offset.
template <class T>
void put(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
template <class T>
T get(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// 4 << 20 = 4,194,304 bytes, an exact multiple of kDirectAlign (1024 blocks), so a full buffer is
// always whole blocks for a direct write.
constexpr std::size_t kWriteBuffer = 4u << 20;
}  // namespace

// Two u32 fields at 0 and 4, then seven u64 fields at 8 through 56, fill all 64 bytes, so no byte
// of the array is left at its zero start.
std::array<unsigned char, kCacheHeaderSize> CacheHeader::encode() const {
  std::array<unsigned char, kCacheHeaderSize> b{};
  put(b.data() + 0, magic);
  put(b.data() + 4, version);
  put(b.data() + 8, hidden_size);
  put(b.data() + 16, intermediate_size);
  put(b.data() + 24, num_experts);
  put(b.data() + 32, num_layers);
  put(b.data() + 40, group_size);
  put(b.data() + 48, config_hash);
  put(b.data() + 56, tail);
  return b;
}

// Reads the same offsets as encode; the caller must supply 64 readable bytes, which open_cache
// checks before calling.
CacheHeader CacheHeader::decode(const unsigned char* p) {
  CacheHeader h;
  h.magic = get<uint32_t>(p);
  h.version = get<uint32_t>(p + 4);
  h.hidden_size = get<uint64_t>(p + 8);
  h.intermediate_size = get<uint64_t>(p + 16);
  h.num_experts = get<uint64_t>(p + 24);
  h.num_layers = get<uint64_t>(p + 32);
  h.group_size = get<uint64_t>(p + 40);
  h.config_hash = get<uint64_t>(p + 48);
  h.tail = get<uint64_t>(p + 56);
  return h;
}

namespace {

// Direct I/O wants the buffer, the offsets and the lengths aligned to the
// device's logical block; 4096 covers every block size in use.
constexpr std::size_t kDirectAlign = 4096;

// write may accept fewer bytes than asked, so the loop advances past each partial write; a signal
// interruption (EINTR) is retried, and any other error stops with its text.
Result<void> write_all(int fd, const unsigned char* p, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Direct I/O is tried first; a file system that refuses O_DIRECT fails the open with EINVAL, and
// only that error leads to an ordinary reopen. direct_ records whether the first open worked. The
// buffer is aligned to 4096 in both modes, and if it cannot be allocated, w's destructor closes
// the descriptor already opened.
Result<BufferedWriter> BufferedWriter::create(const std::string& path) {
  BufferedWriter w;
  w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0644);
  w.direct_ = w.fd_ >= 0;
  if (w.fd_ < 0 && errno == EINVAL) w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w.fd_ < 0) return fail(errno_text(errno));
  w.buf_ = static_cast<unsigned char*>(std::aligned_alloc(kDirectAlign, kWriteBuffer));
  if (w.buf_ == nullptr) return fail("cannot allocate the write buffer");
  return w;
}

// The source gives up its descriptor and buffer so that only one destructor closes and frees them.
BufferedWriter::BufferedWriter(BufferedWriter&& o) noexcept
    : fd_(o.fd_), direct_(o.direct_), buf_(o.buf_), used_(o.used_), written_(o.written_),
      marks_{o.marks_[0], o.marks_[1]} {
  o.fd_ = -1;
  o.buf_ = nullptr;
}

// The current descriptor and buffer are released before taking over the other's; the self-check
// keeps a self-move from freeing its own buffer.
BufferedWriter& BufferedWriter::operator=(BufferedWriter&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    direct_ = o.direct_;
    buf_ = o.buf_;
    used_ = o.used_;
    written_ = o.written_;
    marks_[0] = o.marks_[0];
    marks_[1] = o.marks_[1];
    o.fd_ = -1;
    o.buf_ = nullptr;
  }
  return *this;
}

// free(nullptr) does nothing, so a moved-from or already closed writer releases without harm.
void BufferedWriter::release() {
  if (fd_ >= 0) ::close(fd_);
  std::free(buf_);
  fd_ = -1;
  buf_ = nullptr;
}

BufferedWriter::~BufferedWriter() { release(); }

// Writes the first `len` buffered bytes and keeps the rest at the front.
Result<void> BufferedWriter::write_out(std::size_t len) {
  if (len == 0) return {};
  auto r = write_all(fd_, buf_, len);
  if (len < used_) std::memmove(buf_, buf_ + len, used_ - len);
  used_ -= len;
  return r;
}

// written_ counts every byte handed in, buffered or not, so it is the logical file length that
// close truncates to and checkpoint uses as a file offset. Direct example: used_ 3 MiB and len 2
// MiB copies 1 MiB, writes the full 4 MiB buffer, then buffers the last 1 MiB.
Result<void> BufferedWriter::write(const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  written_ += len;
  // Only ordinary writes may bypass the buffer: a caller's pointer and length are not
  // block-aligned, so in direct mode every byte passes through the aligned buffer.
  if (!direct_ && used_ + len > kWriteBuffer) {
    if (auto r = flush(); !r) return r;
    if (len >= kWriteBuffer) return write_all(fd_, p, len);
  }
  while (len > 0) {
    const std::size_t n = std::min(len, kWriteBuffer - used_);
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
    p += n;
    len -= n;
    if (used_ == kWriteBuffer)
      if (auto r = write_out(kWriteBuffer); !r) return r;
  }
  return {};
}

// With direct I/O only whole blocks go out: used_ 10000 writes 8192 and keeps 1808. With ordinary
// writes the buffer is emptied.
Result<void> BufferedWriter::flush() { return write_out(direct_ ? used_ / kDirectAlign * kDirectAlign : used_); }

// After flush, ordinary mode has an empty buffer, so written_ is also the file's end offset.
Result<void> BufferedWriter::checkpoint() {
  if (auto r = flush(); !r) return r;
  if (direct_) return {};  // already on its way to disk: direct writes complete there
  const uint64_t end = written_;
  // Failures are harmless here (a file system without the call): the data is
  // written either way, only its timing changes.
  if (marks_[0] < marks_[1])
    (void)::sync_file_range(fd_, static_cast<off_t>(marks_[0]), static_cast<off_t>(marks_[1] - marks_[0]),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  // Example with checkpoints at ends 100 MB, 200 MB and 300 MB: the third call waits until 100–200
  // MB is on disk and only starts writeback of 200–300 MB. The marks then become 200 and 300.
  if (marks_[1] < end)
    (void)::sync_file_range(fd_, static_cast<off_t>(marks_[1]), static_cast<off_t>(end - marks_[1]),
                            SYNC_FILE_RANGE_WRITE);
  marks_[0] = marks_[1];
  marks_[1] = end;
  return {};
}

// Calling close again does nothing, since fd_ is already -1.
Result<void> BufferedWriter::close(bool durable) {
  if (fd_ < 0) return {};
  if (auto r = flush(); !r) return r;
  // Only direct mode can reach this point with bytes left, at most 4095 after the whole-block
  // flush.
  if (used_ > 0) {
    // The last partial block: padded for the direct write, then cut back.
    const std::size_t padded = (used_ + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    std::memset(buf_ + used_, 0, padded - used_);
    used_ = padded;
    if (auto r = write_out(padded); !r) return r;
    if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) return fail(errno_text(errno));
  }
  // EINVAL and EROFS from fdatasync are taken as a descriptor that cannot be synced, not as a
  // failed write, and close goes on.
  if (durable && ::fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) return fail(errno_text(errno));
  // fd_ is cleared before ::close, so a failing close is not retried by the destructor; the buffer
  // is still freed there.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(errno_text(errno));
  return {};
}

// Writes size × 4 bytes in host order, with no length prefix; a reader must know the sizes from
// the model's dimensions and group size.
Result<void> write_vec_u32(BufferedWriter& w, std::span<const uint32_t> v) {
  if (auto r = w.write(v.data(), v.size() * 4); !r) return failf("Write u32 error: {}", r.error());
  return {};
}

Result<void> write_vec_u16(BufferedWriter& w, std::span<const uint16_t> v) {
  if (auto r = w.write(v.data(), v.size() * 2); !r) return failf("Write u16 error: {}", r.error());
  return {};
}

// The four arrays are written back to back with no separators or lengths, so a record's size
// follows only from the shapes.
Result<void> write_expert_record(BufferedWriter& w, const UnifiedExpertWeights& e) {
  if (auto r = write_vec_u32(w, e.w13_packed); !r) return r;
  if (auto r = write_vec_u16(w, e.w13_scales); !r) return r;
  if (auto r = write_vec_u32(w, e.w2_packed); !r) return r;
  return write_vec_u16(w, e.w2_scales);
}

// Only the last extension is replaced: "x.bin" with ".bin.tmp" gives "x.bin.tmp"; a path with no
// extension has ext appended.
std::string with_extension(const std::string& path, const std::string& ext) {
  std::filesystem::path p(path);
  p.replace_extension(ext);
  return p.string();
}

// Scans the whole weight map on each call. Names without a layer number compare unequal to any
// layer, so they are skipped, as are tensors in shards this set never opened.
void ModelShards::evict_layer(uint64_t layer) const {
  for (const auto& [name, file] : index.weight_map) {
    if (parse_layer_number(name) != layer) continue;
    auto it = shards.find(file);
    if (it != shards.end()) it->second.evict_tensor(name);
  }
}

// Same selection as evict_layer, asking the shard to map the tensor's pages instead of dropping
// them.
void ModelShards::populate_layer(uint64_t layer) const {
  for (const auto& [name, file] : index.weight_map) {
    if (parse_layer_number(name) != layer) continue;
    auto it = shards.find(file);
    if (it != shards.end()) it->second.populate_tensor(name);
  }
}

// MXFP4 checkpoints hold a layer's experts in four fused tensors. Other kinds are named per
// expert: three BF16 projections through naming, or six packed and scale tensors for pre-quantized
// ones. A name missing from the index or from the opened shards is passed over.
void ModelShards::prefetch_layer(uint64_t L, CheckpointKind kind, uint64_t experts) const {
  const auto& wm = index.weight_map;
  auto advise = [&](const std::string& name) {
    auto it = wm.find(name);
    if (it == wm.end()) return;
    auto sh = shards.find(it->second);
    if (sh != shards.end()) sh->second.prefetch_tensor(name);
  };
  if (kind == CheckpointKind::Mxfp4) {
    const std::string stem = fmt::format("{}.layers.{}.mlp.experts", prefix, L);
    for (const char* t : {"gate_up_proj_blocks", "gate_up_proj_scales", "down_proj_blocks", "down_proj_scales"})
      advise(fmt::format("{}.{}", stem, t));
    log::debug(log::kWeights, "Issued MXFP4 prefetch for layer {} bulk tensors", L);
    return;
  }
  static const char* kPre[] = {"gate_proj.weight_packed", "gate_proj.weight_scale", "up_proj.weight_packed",
                               "up_proj.weight_scale",    "down_proj.weight_packed", "down_proj.weight_scale"};
  for (uint64_t e = 0; e < experts; ++e) {
    if (kind == CheckpointKind::Bf16)
      for (int p = 0; p < 3; ++p) advise(naming.tensor(L, e, p));
    else
      for (const char* leaf : kPre) advise(fmt::format("{}.layers.{}.mlp.experts.{}.{}", prefix, L, e, leaf));
  }
  log::debug(log::kWeights, "Issued MADV_WILLNEED prefetch for layer {} experts", L);
}

// Stops at the first shard that reports a failure, in the map's iteration order.
Result<void> ModelShards::check_intact() const {
  for (const auto& [file, st] : shards)
    if (auto r = st.check_intact(); !r) return r;
  return {};
}

void ModelShards::evict_all() const {
  for (const auto& [file, st] : shards) st.evict_page_cache();
}

// Opens only shard files that hold some tensor of layers [first_k_dense_replace,
// first_k_dense_replace + moe_layers). Example: 3 dense layers and 58 MoE layers select layers 3
// to 60. Expert naming is detected from the whole index, not just the selected shards.
Result<ModelShards> open_moe_shards(const std::string& model_dir, const ModelConfig& cfg, uint64_t moe_layers,
                                    const ShardTexts& texts) {
  const std::filesystem::path dir(model_dir);
  auto text = read_file_text((dir / "model.safetensors.index.json").string(), kMaxIndexFileBytes);
  if (!text) return failf("Failed to read safetensors index: {}", text.error());
  auto idx = SafetensorsIndex::parse(*text);
  if (!idx) return failf("Failed to parse safetensors index: {}", idx.error());
  ModelShards ms;
  ms.model_dir = model_dir;
  ms.index = std::move(*idx);
  std::set<std::string> all, selected;
  const uint64_t lo = cfg.first_k_dense_replace, hi = cfg.first_k_dense_replace + moe_layers;
  for (const auto& [name, file] : ms.index.weight_map) {
    all.insert(file);
    auto l = parse_layer_number(name);
    if (l && *l >= lo && *l < hi) selected.insert(file);
  }
  // The opening text is given at run time, so fmt::runtime skips compile-time checking; it must
  // take the selected count and then the distinct count.
  log::debug(log::kWeights, fmt::runtime(texts.opening), selected.size(), all.size());
  std::size_t n = 0;
  for (const auto& file : selected) {
    auto st = MmapSafetensors::open((dir / file).string());
    if (!st) return failf("Failed to open {}: {}", file, st.error().to_string());
    ms.shards.emplace(file, std::move(*st));
    ++n;
    if (n % 10 == 0 || n == selected.size()) log::debug(log::kWeights, "  Opened {}/{} shards", n, selected.size());
  }
  auto naming = detect_expert_naming(ms.index.weight_map);
  if (!naming) return std::unexpected(naming.error());
  ms.prefix = naming->prefix;
  ms.naming = *naming;
  return ms;
}

// Values of 32 or less, 0 included, come back unchanged. Example: requested 128 with min(hidden,
// inter) = 1000: 128 fails, so it halves to 64; 64 fails and is the last test, so it halves to 32
// and returns that.
uint64_t adjust_group_size(uint64_t requested, uint64_t hidden, uint64_t inter) {
  uint64_t g = requested;
  const uint64_t m = std::min(hidden, inter);
  if (g > 32) {
    while (true) {
      if (g != 0 && m % g == 0) break;
      const bool last = g <= 64;
      g /= 2;
      if (last) break;
    }
  }
  return g;
}

namespace {

// Looks the tensor up three times (index, opened shard, that shard's header) so that each failure
// names the step that broke; only 2-D BF16 tensors pass.
Result<void> check_tensor(const ModelShards& ms, const std::string& name, uint64_t rows, uint64_t cols) {
  auto it = ms.index.weight_map.find(name);
  if (it == ms.index.weight_map.end()) return failf("Tensor not found in index: {}", name);
  auto sh = ms.shards.find(it->second);
  if (sh == ms.shards.end()) return failf("Shard not loaded: {}", it->second);
  const TensorInfo* t = sh->second.find(name);
  if (t == nullptr) return failf("Tensor not in shard: {}", name);
  if (t->dtype != Dtype::BF16)
    return failf("Tensor {} has dtype {}, expected BF16 (only BF16 checkpoints are supported)", name, dtype_name(t->dtype));
  if (t->shape.size() != 2 || t->shape[0] != rows || t->shape[1] != cols)
    return failf("Tensor {} has shape [{}], config.json implies [{}, {}]", name, fmt::join(t->shape, ", "), rows, cols);
  return {};
}

// Marlin checks pass bits as 0 to group_size_error. Marlin also needs both dimensions divisible by
// 16, the w13 width 2 × inter divisible by 64, and the padded w2 width divisible by 64: inter 1408
// gives 2816 = 44 × 64.
Result<void> check_dims(uint64_t hidden, uint64_t inter, uint64_t gs, bool marlin, unsigned bits, const char* what) {
  if (auto e = group_size_error(gs, marlin ? 0 : bits)) return failf("{}: {}", what, *e);
  if (hidden % gs != 0 || inter % gs != 0)
    return failf("{}: hidden_size={} and intermediate size {} must be multiples of the group size {}", what, hidden,
                 inter, gs);
  if (marlin) {
    const uint64_t nw2 = marlin_w2_padded_n(hidden, inter);
    if (hidden % 16 != 0 || inter % 16 != 0 || (2 * inter) % 64 != 0 || nw2 % 64 != 0)
      return failf("{}: hidden_size={} and intermediate size {} do not fit the Marlin tiles (16 x 64)", what, hidden,
                   inter);
  }
  return {};
}

}  // namespace

// Shared experts are checked as one block of width S = n_shared_experts × I. Only BF16 routed
// experts get per-tensor shape checks here; pre-quantized shapes are checked when loaded.
Result<void> validate_checkpoint(const ModelShards& ms, const ModelConfig& cfg, uint64_t moe_layers, CheckpointKind kind,
                                 uint64_t gs, bool marlin, unsigned bits) {
  const uint64_t H = cfg.hidden_size, I = cfg.moe_intermediate_size, S = cfg.n_shared_experts * I;
  if (auto r = check_dims(H, I, gs, marlin, bits, "Routed experts"); !r) return r;
  if (cfg.n_shared_experts > 0)
    if (auto r = check_dims(H, S, gs, marlin, bits, "Shared experts"); !r) return r;
  if (kind == CheckpointKind::Mxfp4 && (H % 32 != 0 || I % 32 != 0))
    return failf("MXFP4 experts need hidden_size ({}) and intermediate size ({}) to be multiples of 32", H, I);
  for (uint64_t l = 0; l < moe_layers; ++l) {
    const uint64_t L = cfg.first_k_dense_replace + l;
    if (kind == CheckpointKind::Bf16) {
      for (uint64_t e = 0; e < cfg.n_routed_experts; ++e) {
        for (auto [p, r, c] : {std::tuple{0, I, H}, std::tuple{1, I, H}, std::tuple{2, H, I}})
          if (auto res = check_tensor(ms, ms.naming.tensor(L, e, p), r, c); !res) return res;
      }
    }
    if (cfg.n_shared_experts > 0) {
      const std::string stem = fmt::format("{}.layers.{}.mlp.shared_experts", ms.prefix, L);
      for (auto [proj, r, c] : {std::tuple{"gate_proj", S, H}, std::tuple{"up_proj", S, H}, std::tuple{"down_proj", H, S}})
        if (auto res = check_tensor(ms, fmt::format("{}.{}.weight", stem, proj), r, c); !res) return res;
    }
  }
  return {};
}

// MXFP4 layers are loaded by their own routine. e1 must not be below e0: n is an unsigned
// difference.
Result<std::vector<QuantizedExpert>> load_layer_experts(const ModelShards& ms, const ModelConfig& cfg, uint64_t L,
                                                        CheckpointKind kind, uint64_t gs, Widths widths, uint64_t e0,
                                                        uint64_t e1) {
  const auto& wm = ms.index.weight_map;
  if (kind == CheckpointKind::Mxfp4)
    return load_mxfp4_layer_experts(ms.prefix, L, wm, ms.shards, cfg, gs, widths, e0, e1);
  // Experts are read and quantized on the pool: the shards are only read, and
  // each expert's result lands in its own slot, so the order is kept. The
  // first failure in expert order is the one reported.
  const uint64_t n = e1 - e0;
  // Each task writes only out[i] and errors[i], so the workers need no lock. An empty range
  // returns an empty vector.
  std::vector<QuantizedExpert> out(n);
  std::vector<std::string> errors(n);
  pool::parallel_for(0, n, [&](std::size_t i) {
    const uint64_t e = e0 + i;
    const std::string stem = fmt::format("{}.layers.{}.mlp.experts.{}", ms.prefix, L, e);
    if (kind == CheckpointKind::Prequant) {
      QuantizedInt4 parts[3];
      const char* projs[3] = {"gate_proj", "up_proj", "down_proj"};
      for (int m = 0; m < 3; ++m) {
        auto q = load_prequantized_weight(stem, projs[m], wm, ms.shards, gs);
        if (!q) {
          errors[i] = q.error();
          return;
        }
        // down_proj (m == 2) is hidden × inter; gate and up are inter × hidden.
        const uint64_t rows = m == 2 ? cfg.hidden_size : cfg.moe_intermediate_size;
        const uint64_t cols = m == 2 ? cfg.moe_intermediate_size : cfg.hidden_size;
        if (q->rows != rows || q->cols != cols) {
          errors[i] = fmt::format("Pre-quantized {}.{} has shape [{}, {}], config.json implies [{}, {}]", stem,
                                  projs[m], q->rows, q->cols, rows, cols);
          return;
        }
        parts[m] = std::move(*q);
      }
      out[i].int4 = ExpertWeights{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
    } else {
      auto ew = load_and_quantize_expert(ms.naming.stem(L, e), wm, ms.shards, gs, widths, ms.naming.proj);
      if (!ew) {
        errors[i] = ew.error();
        return;
      }
      out[i] = std::move(*ew);
    }
  });
  // Scanning in index order reports the lowest-numbered failing expert, whichever thread finished
  // first.
  for (const auto& err : errors)
    if (!err.empty()) return fail(err);
  return out;
}

// Example: "0-1,56-57" counts 2 + 2 = 4, and " 0 , 56 " counts 2. Empty entries count nothing, and
// an empty list gives 0, raised to 1.
std::size_t cpu_list_count(std::string_view list) {
  std::size_t count = 0;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (item.empty()) continue;
    const auto parse = [](std::string_view t, uint64_t& v) {
      v = 0;
      // At most nine digits, so v stays below 10^9 and cannot overflow.
      if (t.empty() || t.size() > 9) return false;
      for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    };
    const std::size_t dash = item.find('-');
    uint64_t lo = 0, hi = 0;
    if (dash == std::string_view::npos) {
      count += 1;  // a single CPU (or an entry we cannot read: count it once)
    } else if (parse(item.substr(0, dash), lo) && parse(item.substr(dash + 1), hi) && hi >= lo) {
      count += hi - lo + 1;
    } else {
      count += 1;
    }
  }
  return std::max<std::size_t>(count, 1);
}

// An unknown hardware count falls back to 64. Example: 112 logical CPUs with siblings "0,56" (2)
// give 56. If the siblings file is missing, the logical count is returned. cpu_list_count never
// returns 0, so the division is defined.
std::size_t physical_core_count() {
  std::size_t logical = std::thread::hardware_concurrency();
  if (logical == 0) logical = 64;
  std::ifstream f("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list");
  if (!f) return logical;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::size_t siblings = cpu_list_count(ss.str());
  if (logical < siblings) return logical;
  return logical / siblings;
}

// Absmax returns the config hash as it is. Other rules continue FNV-1a over "quantizer=" followed
// by the rule's name.
uint64_t cache_hash(uint64_t config_hash, Quantizer q) {
  if (q == Quantizer::Absmax) return config_hash;
  const std::string tag = fmt::format("quantizer={}", quantizer_name(q));
  return fnv1a_continue(config_hash, std::span(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()));
}

std::string quantizer_suffix(Quantizer q) { return q == Quantizer::Absmax ? "" : fmt::format("_{}", quantizer_name(q)); }

namespace {
// Ids above Mse, the highest id accepted here, are printed as numbers and never cast to a
// Quantizer, so a damaged header byte still gives a readable message.
std::string quantizer_text(unsigned id) {
  if (id <= static_cast<unsigned>(Quantizer::Mse)) return quantizer_name(static_cast<Quantizer>(id));
  return fmt::format("unknown ({})", id);
}
}  // namespace

// The size check comes before decode, so decode reads 64 bytes inside the file; at_mmap tells
// whether opening or mapping failed. The quantizer is compared before the hash, so a cache built
// with another rule fails with that rule's names rather than a bare hash mismatch.
Result<OpenedCache> open_cache(const std::string& path, const CacheFileKind& kind, const ModelConfig& cfg,
                               uint64_t total_layers, uint64_t gs, uint64_t hash, Quantizer quantizer) {
  bool at_mmap = false;
  auto mf = MappedFile::open(path, &at_mmap);
  if (!mf) return std::unexpected(fmt::format("Failed to {} {}: {}", at_mmap ? "mmap" : "open", kind.name, mf.error()));
  if (mf->size() < kCacheHeaderSize) return std::unexpected(fmt::format("{} too small for header", kind.name));
  const CacheHeader h = CacheHeader::decode(mf->data());
  if (auto r = mf->check_intact(kind.name); !r) return std::unexpected(r.error());
  if (h.magic != kCacheMagic) return std::unexpected(fmt::format("Bad magic in {}", kind.name));
  if (h.version != kind.version)
    return std::unexpected(fmt::format("Cache version {}, expected {} ({})", h.version, kind.version, kind.tag));
  if (h.hidden_size != cfg.hidden_size || h.intermediate_size != cfg.moe_intermediate_size ||
      h.num_experts != cfg.n_routed_experts || h.num_layers != total_layers || h.group_size != gs)
    return std::unexpected(fmt::format("{} header mismatch: file has {}h/{}m/{}e/{}L/g{}, expected {}h/{}m/{}e/{}L/g{}",
                                       kind.name, h.hidden_size, h.intermediate_size, h.num_experts, h.num_layers,
                                       h.group_size, cfg.hidden_size, cfg.moe_intermediate_size, cfg.n_routed_experts,
                                       total_layers, gs));
  // tail_quantizer reads bits 40 to 47 of the tail, the same bits in all three header layouts.
  if (tail_quantizer(h.tail) != static_cast<unsigned>(quantizer))
    return std::unexpected(fmt::format("{} quantizer mismatch: cache={}, expected {}", kind.name,
                                       quantizer_text(tail_quantizer(h.tail)), quantizer_name(quantizer)));
  if (h.config_hash != cache_hash(hash, quantizer))
    return std::unexpected(fmt::format("Config hash mismatch in {}", kind.name));
  return OpenedCache{std::move(*mf), h};
}

}  // namespace talvek
