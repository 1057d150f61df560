/*
 * Builds, stores, reads and checks the JSON sidecar that sits beside each expert cache file:
 * per-layer CRC-32C sums of the cache's record sections, a CRC of its fixed header, its size, and
 * a fingerprint of each source file it was built from. CacheLayout gives the byte offsets that
 * sidecar_of_file and verify_cache_layers walk. identify_source fingerprints a file by size, head
 * bytes and eight sampled pages; CacheSources picks which files to fingerprint, caches those
 * identities and compares them with a stored sidecar in check. add_missing_sidecar writes a
 * sidecar for an older cache only while it holds the cache's build lock. write_sidecar replaces
 * the file in one rename, and read_sidecar turns any parse or key error into a failure.
 */
#include "weights/cache_sidecar.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/checksum.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "formats/safetensors.hpp"
#include "weights/build_lock.hpp"
#include "weights/cache_io.hpp"
#include "weights/caches.hpp"
#include "weights/expert_loading.hpp"

namespace talvek {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormat = "talvek-cache-check";
constexpr int kVersion = 1;
// Upper bound handed to read_small_file, 64 MiB.
constexpr uint64_t kMaxSidecarBytes = uint64_t{64} << 20;
constexpr uint64_t kPage = 4096;
// Number of pages identify_source samples; the sampling formula divides by this minus one, so it
// must stay above 1.
constexpr int kSampledPages = 8;
// A safetensors header longer than this is no header (the format's own limit).
constexpr uint64_t kMaxSafetensorsHeader = uint64_t{100} << 20;

// Closes the descriptor when it goes out of scope; code that closes it early must set fd to -1 so
// the destructor does not close it a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n bytes at `at`; false on a short read (a file cut short).
bool pread_all(int fd, uint8_t* buf, uint64_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(at));
    // A signal interrupted the read before any byte arrived, so the same read is retried.
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 is end of file before n bytes were read, which is reported as a short read.
    if (r <= 0) return false;
    buf += r;
    at += static_cast<uint64_t>(r);
    n -= static_cast<uint64_t>(r);
  }
  return true;
}

// CRC-32C of [at, at + n) of a file, read a MiB at a time.
Result<uint32_t> crc_of_range(int fd, uint64_t at, uint64_t n) {
  // The buffer is capped at 1 MiB, so large ranges are summed in chunks; for n == 0 it is empty,
  // the loop is skipped and the result is 0.
  std::vector<uint8_t> buf(std::min<uint64_t>(n, uint64_t{1} << 20));
  uint32_t crc = 0;
  while (n > 0) {
    const uint64_t take = std::min<uint64_t>(n, buf.size());
    if (!pread_all(fd, buf.data(), take, at)) return fail("the file ended early");
    // Each chunk extends the running CRC, so the result matches a single CRC over the whole range.
    crc = crc32c(crc, std::span(buf.data(), take));
    at += take;
    n -= take;
  }
  return crc;
}

// The blob a hub snapshot's symlink points to (../../blobs/<hash>), or "".
std::string hub_blob(const std::string& path) {
  std::error_code ec;
  // Any error, a plain file or a missing path all yield "", which callers read as "no blob".
  if (!fs::is_symlink(path, ec)) return {};
  const fs::path target = fs::read_symlink(path, ec);
  // Only a target whose parent directory is named "blobs" counts; the blob name is the target's
  // last component.
  if (ec || target.parent_path().filename() != "blobs") return {};
  return target.filename().string();
}

const char* section_name(bool shared) { return shared ? "shared expert" : "routed experts"; }

nlohmann::json section_json(const SectionSums& s) {
  return {{"record_bytes", s.record_bytes}, {"records_per_layer", s.records_per_layer}, {"layers", s.layers}};
}

SectionSums section_of(const nlohmann::json& j) {
  SectionSums s;
  // at() throws on a missing key or a wrong type; read_sidecar catches that and reports the
  // sidecar as malformed.
  s.record_bytes = j.at("record_bytes").get<uint64_t>();
  s.records_per_layer = j.at("records_per_layer").get<uint64_t>();
  s.layers = j.at("layers").get<std::vector<uint32_t>>();
  return s;
}

}  // namespace

std::string sidecar_path(const std::string& cache_path) { return with_extension(cache_path, ".bin.check"); }

// Routed records are packed layer after layer right after the header, e.g. experts = 4, record =
// 100: layer 2 starts at kCacheHeaderSize + 800.
uint64_t CacheLayout::routed_offset(uint64_t layer) const { return kCacheHeaderSize + layer * experts * record; }
uint64_t CacheLayout::shared_offset(uint64_t layer) const {
  // Shared records follow every routed layer, one per layer.
  return kCacheHeaderSize + layers * experts * record + layer * shared_record;
}
// The offset of a shared record one past the last layer is the file's end; with shared_record == 0
// it is the header plus all routed records.
uint64_t CacheLayout::file_bytes() const { return shared_offset(layers); }

CacheLayout cpu_cache_layout(const ModelConfig& cfg, uint64_t gs, unsigned bits, uint64_t layers) {
  // The CPU cache uses the same bit width for w13 and w2.
  return gguf_cache_layout(cfg, gs, bits, bits, layers);
}

CacheLayout marlin_cache_layout(const ModelConfig& cfg, uint64_t gs, unsigned bits, uint64_t layers) {
  // All shared experts are sized as one record with intermediate width S; with no shared experts S
  // is 0 and the layout has no shared section.
  const uint64_t H = cfg.hidden_size, I = cfg.moe_intermediate_size, S = cfg.n_shared_experts * I;
  return {layers, cfg.n_routed_experts, static_cast<uint64_t>(record_bytes(marlin_expert_byte_sizes(H, I, gs, bits))),
          S > 0 ? static_cast<uint64_t>(record_bytes(marlin_expert_byte_sizes(H, S, gs, bits))) : 0};
}

CacheLayout gguf_cache_layout(const ModelConfig& cfg, uint64_t gs, unsigned w13_bits, unsigned w2_bits,
                              uint64_t layers) {
  const uint64_t H = cfg.hidden_size, I = cfg.moe_intermediate_size, S = cfg.n_shared_experts * I;
  return {layers, cfg.n_routed_experts,
          static_cast<uint64_t>(record_bytes(cpu_expert_byte_sizes_mixed(H, I, gs, w13_bits, w2_bits))),
          S > 0 ? static_cast<uint64_t>(record_bytes(cpu_expert_byte_sizes_mixed(H, S, gs, w13_bits, w2_bits))) : 0};
}

void rename_cache_files(const std::string& from, const std::string& to, std::error_code& ec) {
  ec.clear();
  // The sidecar moves first; if checking or renaming it sets ec, the cache is left under its old
  // name.
  if (fs::exists(sidecar_path(from), ec)) fs::rename(sidecar_path(from), sidecar_path(to), ec);
  if (!ec) fs::rename(from, to, ec);
}

uint32_t expert_record_checksum(const UnifiedExpertWeights& e) {
  RecordChecksum c;
  // Views any vector's elements as raw bytes.
  const auto bytes = [](const auto& v) {
    return std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(v[0]));
  };
  // The four arrays go in the same order the cache record stores them, so this value equals
  // record_checksum over that record's bytes.
  c.add(bytes(e.w13_packed));
  c.add(bytes(e.w13_scales));
  c.add(bytes(e.w2_packed));
  c.add(bytes(e.w2_scales));
  return c.value();
}

uint32_t layer_checksum(std::span<const uint32_t> record_values) {
  uint32_t crc = 0;
  // Each record's value is folded in turn, so the result depends on record order; an empty span
  // gives 0.
  for (uint32_t v : record_values) crc = crc32c_append(crc, v);
  return crc;
}

Result<void> verify_layer(const CacheSidecar& s, bool shared, uint64_t layer, std::span<const uint8_t> bytes) {
  const SectionSums& sec = shared ? s.shared : s.routed;
  // The layer must be one the sidecar holds sums for, and the span must be exactly one layer's
  // records; anything else is reported rather than checked.
  if (layer >= sec.layers.size() || bytes.size() != sec.record_bytes * sec.records_per_layer)
    return failf("The sidecar of {} does not describe layer {} of its {} ({} bytes)", s.cache_path, layer,
                 section_name(shared), bytes.size());
  std::vector<uint32_t> values(sec.records_per_layer);
  // Records are summed in parallel, but each result goes into its own slot, so the order given to
  // layer_checksum stays the file order.
  pool::parallel_for(0, values.size(), [&](std::size_t r) {
    values[r] = record_checksum(bytes.subspan(r * sec.record_bytes, sec.record_bytes));
  });
  if (layer_checksum(values) != sec.layers[layer])
    return failf("Checksum mismatch in layer {} of {} ({}): the cache is damaged", layer, s.cache_path,
                 section_name(shared));
  return {};
}

Result<void> verify_cache_layers(const CacheSidecar* s, const MappedFile& file, uint64_t first, uint64_t count) {
  if (s == nullptr) return {};
  // Size and header CRC tie the sidecar to this exact file before any layer is read.
  if (file.size() != s->cache_bytes || file.size() < kCacheHeaderSize ||
      crc32c(0, std::span(file.data(), kCacheHeaderSize)) != s->header)
    return failf("The sidecar of {} was written for another file ({} bytes, this one has {})", s->cache_path,
                 s->cache_bytes, file.size());
  // The layout is rebuilt from the sidecar alone; a shared section exists only when the sidecar
  // holds shared sums.
  const CacheLayout layout{s->routed.layers.size(), s->routed.records_per_layer, s->routed.record_bytes,
                           s->shared.layers.empty() ? 0 : s->shared.record_bytes};
  // Written as count > layers - first so that first + count cannot overflow, e.g. layers = 4,
  // first = 3, count = 2: 2 > 1 fails.
  if (layout.file_bytes() != file.size() || first > layout.layers || count > layout.layers - first)
    return failf("The sidecar of {} does not describe its layers [{}, {})", s->cache_path, first, first + count);
  for (uint64_t l = first; l < first + count; ++l) {
    if (auto r = verify_layer(*s, false, l, std::span(file.data() + layout.routed_offset(l), layout.experts * layout.record));
        !r)
      return r;
    // Each layer's shared record is checked right after its routed records.
    if (layout.shared_record > 0)
      if (auto r = verify_layer(*s, true, l, std::span(file.data() + layout.shared_offset(l), layout.shared_record)); !r)
        return r;
  }
  return {};
}

Result<void> write_sidecar(const std::string& cache_path, const CacheSidecar& s) {
  nlohmann::json j;
  j["format"] = kFormat;
  j["version"] = kVersion;
  // Descriptive text only; read_sidecar never reads this key.
  j["checksum"] = "crc32c: per 64 KiB block, of the blocks' crc32c per record, of the records' per layer";
  j["cache_bytes"] = s.cache_bytes;
  j["header_crc32c"] = s.header;
  j["routed"] = section_json(s.routed);
  // No shared key is written for a cache without a shared section; read_sidecar then leaves shared
  // empty.
  if (!s.shared.layers.empty()) j["shared"] = section_json(s.shared);
  nlohmann::json sources = nlohmann::json::array();
  for (const auto& src : s.sources) {
    nlohmann::json e = {{"name", src.name}, {"bytes", src.bytes}, {"head_crc32c", src.head}, {"pages_crc32c", src.pages}};
    if (!src.blob.empty()) e["blob"] = src.blob;
    sources.push_back(std::move(e));
  }
  j["sources"] = std::move(sources);
  const std::string text = j.dump(1) + "\n";
  const std::string path = sidecar_path(cache_path), tmp = path + ".tmp";
  // The JSON goes to a temporary file first, so readers of the real path see either the old
  // sidecar or the whole new one.
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) return failf("Failed to create {}: {}", tmp, errno_text(errno));
  const auto remove_tmp = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  // write may accept only part of the text, so the loop continues from where it stopped.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      remove_tmp();
      return failf("Failed to write {}: {}", tmp, errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // EINVAL and EROFS are tolerated here: the descriptor cannot be synced but the write itself
  // succeeded.
  if (::fdatasync(f.fd) != 0 && errno != EINVAL && errno != EROFS) {
    const int e = errno;
    remove_tmp();
    return failf("Failed to write {}: {}", tmp, errno_text(e));
  }
  ::close(f.fd);
  f.fd = -1;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    remove_tmp();
    return failf("Failed to rename {}: {}", tmp, ec.message());
  }
  return {};
}

Result<std::optional<CacheSidecar>> read_sidecar(const std::string& cache_path) {
  const std::string path = sidecar_path(cache_path);
  std::error_code ec;
  // Only a path that does not exist at all means "no sidecar"; any other state, a dangling symlink
  // included, goes on to be read, and a failed read is an error.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::optional<CacheSidecar>();
  auto text = read_small_file(path, kMaxSidecarBytes);
  if (!text) return failf("Cannot read the cache sidecar: {}", text.error());
  try {
    const nlohmann::json j = nlohmann::json::parse(*text);
    // A sidecar of another format or version is an error, not a missing sidecar, so the caller
    // treats it like damage.
    if (j.at("format").get<std::string>() != kFormat || j.at("version").get<int>() != kVersion)
      return failf("{} is not a cache sidecar of version {}", path, kVersion);
    CacheSidecar s;
    s.cache_path = cache_path;
    s.cache_bytes = j.at("cache_bytes").get<uint64_t>();
    s.header = j.at("header_crc32c").get<uint32_t>();
    s.routed = section_of(j.at("routed"));
    if (j.contains("shared")) s.shared = section_of(j.at("shared"));
    for (const auto& e : j.at("sources")) {
      SourceIdentity src;
      src.name = e.at("name").get<std::string>();
      // blob is optional and defaults to "", matching write_sidecar, which omits it when empty.
      src.blob = e.value("blob", std::string());
      src.bytes = e.at("bytes").get<uint64_t>();
      src.head = e.at("head_crc32c").get<uint32_t>();
      src.pages = e.at("pages_crc32c").get<uint32_t>();
      s.sources.push_back(std::move(src));
    }
    return std::optional<CacheSidecar>(std::move(s));
  } catch (const nlohmann::json::exception& e) {
    return failf("{} is malformed: {}", path, e.what());
  }
}

Result<CacheSidecar> sidecar_of_file(const std::string& cache_path, const CacheLayout& layout,
                                     std::vector<SourceIdentity> sources, const ProgressHook& progress) {
  Fd f{::open(cache_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return failf("Failed to open {}: {}", cache_path, errno_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failf("Failed to examine {}: {}", cache_path, errno_text(errno));
  // A file whose size differs from the layout is refused before any checksum is computed.
  if (static_cast<uint64_t>(st.st_size) != layout.file_bytes())
    return failf("{} has {} bytes, its layout {}", cache_path, st.st_size, layout.file_bytes());
  CacheSidecar s;
  s.cache_path = cache_path;
  s.cache_bytes = layout.file_bytes();
  s.sources = std::move(sources);
  uint8_t header[kCacheHeaderSize];
  if (!pread_all(f.fd, header, kCacheHeaderSize, 0)) return failf("{} ended early", cache_path);
  s.header = crc32c(0, header);
  // Routed sums have one record per expert; shared sums have one record per layer.
  s.routed = {layout.record, layout.experts, {}};
  if (layout.shared_record > 0) s.shared = {layout.shared_record, 1, {}};
  // Records read with pread, in parallel: a file that shrinks meanwhile is a
  // short read, never a fault.
  auto section = [&](uint64_t offset, uint64_t record, uint64_t records) -> Result<uint32_t> {
    std::vector<uint32_t> values(records);
    std::vector<char> short_read(records, 0);
    pool::parallel_for(0, records, [&](std::size_t r) {
      // Each worker thread reuses its own buffer across records and calls.
      thread_local std::vector<uint8_t> buf;
      buf.resize(record);
      // A short read only sets a flag, since an error cannot be returned from inside the parallel
      // loop; the flags are inspected afterwards.
      if (!pread_all(f.fd, buf.data(), record, offset + r * record)) short_read[r] = 1;
      else values[r] = record_checksum(buf);
    });
    if (std::find(short_read.begin(), short_read.end(), 1) != short_read.end())
      return failf("{} ended early", cache_path);
    return layer_checksum(values);
  };
  for (uint64_t l = 0; l < layout.layers; ++l) {
    // Cancellation is checked once per layer, before that layer is read.
    if (progress.cancelled()) return fail(kCancelled);
    auto v = section(layout.routed_offset(l), layout.record, layout.experts);
    if (!v) return std::unexpected(v.error());
    s.routed.layers.push_back(*v);
    if (layout.shared_record > 0) {
      auto w = section(layout.shared_offset(l), layout.shared_record, 1);
      if (!w) return std::unexpected(w.error());
      s.shared.layers.push_back(*w);
    }
  }
  return s;
}

Result<SourceIdentity> identify_source(const std::string& path, const std::string& name, uint64_t head_bytes) {
  SourceIdentity id;
  id.name = name;
  id.blob = hub_blob(path);
  // O_NONBLOCK keeps the open from waiting on a FIFO or device before S_ISREG rejects it.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return failf("Failed to open {}: {}", path, errno_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failf("Failed to examine {}: {}", path, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", path);
  id.bytes = static_cast<uint64_t>(st.st_size);
  // GGUF sources never reach this branch, because CacheSources::gguf makes head_bytes_ at least 1.
  if (head_bytes == 0) {  // a safetensors file: its length prefix and JSON header
    uint64_t n = 0;
    // The 8-byte prefix counts as a header length only if it fits both the format's limit and the
    // file; otherwise the first page, or the whole file if it is smaller, is summed.
    if (id.bytes >= 8 && pread_all(f.fd, reinterpret_cast<uint8_t*>(&n), 8, 0) && n <= kMaxSafetensorsHeader &&
        n <= id.bytes - 8)
      head_bytes = 8 + n;
    else
      head_bytes = std::min<uint64_t>(id.bytes, kPage);
  }
  auto head = crc_of_range(f.fd, 0, std::min(head_bytes, id.bytes));
  if (!head) return failf("Failed to read {}: {}", path, head.error());
  id.head = *head;
  // Eight pages' worth spread from the first byte to the last, whatever the
  // file holds.
  uint32_t pages = 0;
  // The last sample starts one page before the end; a file of at most one page samples from offset
  // 0 every time.
  const uint64_t span = id.bytes > kPage ? id.bytes - kPage : 0;
  for (int j = 0; j < kSampledPages; ++j) {
    // j = 0 reads from 0 and j = 7 from span, e.g. a 32768-byte file gives offsets 0, 4096, …,
    // 28672, which cover it exactly.
    const uint64_t at = span * static_cast<uint64_t>(j) / (kSampledPages - 1);
    // The length is cut to what the file holds, so a short or empty file gives short or empty
    // samples.
    auto c = crc_of_range(f.fd, at, std::min(kPage, id.bytes - at));
    if (!c) return failf("Failed to read {}: {}", path, c.error());
    pages = crc32c_append(pages, *c);
  }
  id.pages = pages;
  return id;
}

CacheSources CacheSources::shards(std::string model_dir, const ModelConfig& cfg, uint64_t moe_layers) {
  CacheSources s;
  s.dir_ = std::move(model_dir);
  auto text = read_file_text((fs::path(s.dir_) / "model.safetensors.index.json").string(), kMaxIndexFileBytes);
  // On failure listed_ stays empty: identify then returns list_error_, and check skips its
  // unlisted-shard test.
  if (!text) {
    s.list_error_ = fmt::format("Failed to read safetensors index: {}", text.error());
    return s;
  }
  auto idx = SafetensorsIndex::parse(*text);
  if (!idx) {
    s.list_error_ = fmt::format("Failed to parse safetensors index: {}", idx.error());
    return s;
  }
  // The shards a build opens: those holding tensors of the MoE layers.
  std::set<std::string> files;
  // MoE layers are counted after the first first_k_dense_replace dense layers, so layer numbers
  // [lo, hi) are the MoE ones.
  const uint64_t lo = cfg.first_k_dense_replace, hi = cfg.first_k_dense_replace + moe_layers;
  for (const auto& [name, file] : idx->weight_map)
    if (auto l = parse_layer_number(name); l && *l >= lo && *l < hi) files.insert(file);
  s.listed_.emplace();
  for (const auto& file : files) s.listed_->push_back({file, (fs::path(s.dir_) / file).string()});
  return s;
}

CacheSources CacheSources::gguf(std::string path, uint64_t data_offset) {
  CacheSources s;
  s.gguf_ = true;
  // Forced to at least 1, because 0 tells identify_source to parse a safetensors header.
  s.head_bytes_ = std::max<uint64_t>(data_offset, 1);
  s.dir_ = fs::path(path).parent_path().string();
  s.listed_.emplace();
  s.listed_->push_back({fs::path(path).filename().string(), path});
  return s;
}

Result<std::vector<SourceIdentity>> CacheSources::identify() {
  // Only a successful result is kept, so a failed identify is tried again on the next call.
  if (identity_) return *identity_;
  if (!listed_) return fail(list_error_);
  std::vector<SourceIdentity> ids;
  for (const auto& e : *listed_) {
    auto id = identify_source(e.path, e.name, head_bytes_);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  identity_ = std::move(ids);
  return *identity_;
}

Result<std::optional<CacheSidecar>> CacheSources::check(const std::string& cache_path) {
  auto sidecar = read_sidecar(cache_path);
  // A read error, or the absence of a sidecar, is passed back to the caller unchanged.
  if (!sidecar || !*sidecar) return sidecar;
  const CacheSidecar& s = **sidecar;
  const char* kind = gguf_ ? "GGUF file" : "Shard";
  std::vector<std::string> gone;
  for (const auto& was : s.sources) {
    // A GGUF source is always compared as the current file, whatever name was recorded; shards are
    // looked up by their recorded name in the model directory.
    const std::string path = gguf_ ? listed_->front().path : (fs::path(dir_) / was.name).string();
    std::error_code ec;
    // A vanished source cannot be compared; it is noted for the single warning and skipped.
    if (!fs::exists(path, ec)) {
      gone.push_back(was.name);
      continue;
    }
    const std::string blob = hub_blob(path);
    // Matching blob names are taken as matching bytes, so no file is read.
    if (!was.blob.empty() && blob == was.blob) continue;  // the same hub blob: the same bytes
    // Two different blob names mean other content, with no need to read anything.
    if (!was.blob.empty() && !blob.empty())
      return failf("{} {} is hub blob {} now, the cache was built from blob {} ({})", kind, was.name, blob, was.blob,
                   sidecar_path(cache_path));
    // Reached when either side has no blob name; the fingerprints are then compared field by
    // field.
    auto now = identify_source(path, was.name, head_bytes_);
    if (!now) return failf("{} {} cannot be compared with the one the cache was built from: {}", kind, was.name,
                           now.error());
    // The first difference is reported, in the order size, header, sampled pages.
    const char* what = now->bytes != was.bytes ? "its size differs"
                       : now->head != was.head  ? "its header differs"
                       : now->pages != was.pages ? "its sampled pages differ"
                                                 : nullptr;
    if (what == nullptr) continue;
    // A GGUF file under another name that also differs is reported as another file rather than a
    // changed one.
    if (gguf_ && listed_->front().name != was.name)
      return failf("GGUF file {} is not the one the cache was built from ({}: {}; {})", listed_->front().name, was.name,
                   what, sidecar_path(cache_path));
    return failf("{} {} changed since the cache was built ({}; {})", kind, was.name, what, sidecar_path(cache_path));
  }
  // A shard that now holds MoE layers but is missing from the sidecar means the cache lacks its
  // tensors.
  if (!gguf_ && listed_) {
    std::set<std::string> built;
    for (const auto& was : s.sources) built.insert(was.name);
    for (const auto& e : *listed_)
      if (!built.contains(e.name))
        return failf("Shard {} holds MoE layers but was not part of the cache's build ({})", e.name,
                     sidecar_path(cache_path));
  }
  // Only the first check on this object warns; later caches of the same load stay silent.
  if (!gone.empty() && !warned_gone_) {
    warned_gone_ = true;
    log::warn(log::kWeights,
              "{} of the {} files the caches were built from are gone ({}{}): nothing to compare, the caches are "
              "used as they are",
              gone.size(), s.sources.size(), gone.front(), gone.size() > 1 ? ", ..." : "");
  }
  return sidecar;
}

void CacheSources::add_missing_sidecar(const std::string& cache_path, const CacheLayout& layout,
                                       const ProgressHook& progress) {
  const std::string lock_path = with_extension(cache_path, ".bin.lock");
  auto lock = BuildLock::try_acquire(lock_path);
  // The lock is taken over once if its holder is found to be stale; any other held lock is left
  // alone.
  if (lock && !*lock && probe_lock(lock_path).holder == Holder::Stale) {
    remove_stale_lock(lock_path);
    lock = BuildLock::try_acquire(lock_path);
  }
  if (!lock || !*lock) {
    log::debug(log::kWeights, "{} has no sidecar; another process holds its lock, a later load writes it", cache_path);
    return;
  }
  std::error_code ec;
  // Checked again under the lock, because another process may have written the sidecar between
  // this load's read and the lock.
  if (fs::exists(sidecar_path(cache_path), ec)) return;  // written meanwhile
  // Uses the identity cached by identify, so several caches of one load read their sources only
  // once.
  auto ids = identify();
  if (!ids) {
    log::warn(log::kWeights, "No sidecar written for {}: {}", cache_path, ids.error());
    return;
  }
  auto s = sidecar_of_file(cache_path, layout, *ids, progress);
  if (!s) {
    // Cancellation is not logged as a failure; the next load tries again.
    if (s.error() != kCancelled) log::warn(log::kWeights, "No sidecar written for {}: {}", cache_path, s.error());
    return;
  }
  if (auto w = write_sidecar(cache_path, *s); !w) {
    log::warn(log::kWeights, "No sidecar written for {}: {}", cache_path, w.error());
    return;
  }
  log::debug(log::kWeights, "Wrote the checksums and source identity of {} (a cache from before sidecars)", cache_path);
}

}  // namespace talvek
