/*
 * Opens a GGUF file by mapping it read-only and walking it once with a GgufReader cursor: first
 * the 24-byte header, then the metadata pairs, then the tensor directory. Scalars and strings in
 * the metadata are kept, arrays are skipped, and general.alignment is checked and stored on its
 * own. The data section starts at the cursor rounded up to the alignment, and each tensor's bytes
 * begin at data_offset plus its offset. The sorted distinct offsets in starts_ let room and
 * last_in_file bound a tensor by the one after it. Byte ranges are summed in 128 bits so large
 * offsets or counts cannot wrap.
 */
#include "formats/gguf.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/config.hpp"
#include "core/log.hpp"
#include "formats/ggml_blocks.hpp"

namespace talvek {

namespace {

using u128 = unsigned __int128;

constexpr uint32_t kMagic = 0x46554747;  // "GGUF"
constexpr const char* kAlignmentKey = "general.alignment";
constexpr uint32_t kTypeUint32 = 4;

// The metadata value types and the bytes a fixed-size one occupies (0: string
// or array).
constexpr uint32_t kTypeString = 8, kTypeArray = 9, kMaxMetaType = 12;
// Bytes taken by one value of a fixed-size metadata type, matching the reads in GgufFile::open: 1
// for the 8-bit integers and bool (0, 1, 7), 2 for the 16-bit ones (2, 3), 4 for u32, i32 and f32
// (4, 5, 6), and 8 for u64, i64 and f64 (10 to 12). Strings (8), arrays (9) and unknown ids give
// 0, which callers read as "not fixed-size".
uint64_t fixed_size(uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}


}  // namespace

// An id with no GgmlType becomes an error here, so the directory loop can add the tensor's name to
// the message.
Result<GgmlType> ggml_type_from_u32(uint32_t id) {
  if (const auto t = ggml_type_of_id(id)) return *t;
  return failf("Unknown GGML type: {}", id);
}

// Walks the bytes once and returns a message for the first bad sequence. A lead byte outside C2 to
// F4 is invalid as a 1-byte sequence; this includes C0, C1 and F5 to FF. A sequence cut off by the
// end of the string is reported as incomplete.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char first = p[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // The width comes only from the lead byte. For example 0xE2 gives 3, while 0xC0 gives 0
    // because it could only start an overlong form.
    const int width = (first >= 0xC2 && first <= 0xDF) ? 2 : (first >= 0xE0 && first <= 0xEF) ? 3
                      : (first >= 0xF0 && first <= 0xF4)                                   ? 4
                                                                                            : 0;
    auto invalid = [&](int len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start); };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
    if (width == 0) return invalid(1);
    // A lead byte that is the last byte of the string, as in "ab\xE2", is reported as incomplete
    // rather than invalid.
    if (i + 1 >= n) return incomplete();
    const unsigned char second = p[i + 1];
    bool ok2;
    // The range allowed for the second byte depends on the lead byte. This rejects overlong 3- and
    // 4-byte forms (E0, F0), UTF-16 surrogates (ED A0 to BF) and code points past U+10FFFF (F4 90
    // and up). In the 3-byte case, first >= 0xEE covers only EE and EF, because width 3 stops at
    // EF.
    switch (width) {
      case 2: ok2 = (second & 0xC0) == 0x80; break;
      case 3:
        ok2 = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
              (first >= 0xE1 && first <= 0xEC && second >= 0x80 && second <= 0xBF) ||
              (first == 0xED && second >= 0x80 && second <= 0x9F) ||
              (first >= 0xEE && second >= 0x80 && second <= 0xBF);
        break;
      default:
        ok2 = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
              (first >= 0xF1 && first <= 0xF3 && second >= 0x80 && second <= 0xBF) ||
              (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!ok2) return invalid(1);
    // The bytes after the second only need to be continuation bytes. A bad byte at position k
    // reports a k-byte invalid sequence: E2 82 41 gives "invalid utf-8 sequence of 2 bytes from
    // index 0".
    for (int k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      if ((p[i + k] & 0xC0) != 0x80) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- reader

template <class T>
Result<T> GgufReader::read_fixed(const char* what) {
  // The length is checked before copying, so a short read leaves pos_ unchanged. memcpy is used
  // because pos_ carries no alignment.
  if (remaining() < sizeof(T)) return failf("Unexpected EOF reading {}", what);
  T v;
  std::memcpy(&v, data_.data() + pos_, sizeof(T));
  pos_ += sizeof(T);
  return v;
}

Result<uint8_t> GgufReader::read_u8() { return read_fixed<uint8_t>("u8"); }
Result<uint32_t> GgufReader::read_u32() { return read_fixed<uint32_t>("u32"); }
Result<int32_t> GgufReader::read_i32() { return read_fixed<int32_t>("i32"); }
Result<uint64_t> GgufReader::read_u64() { return read_fixed<uint64_t>("u64"); }
Result<float> GgufReader::read_f32() { return read_fixed<float>("f32"); }

Result<std::string> GgufReader::read_string() {
  auto len = read_u64();
  if (!len) return std::unexpected(len.error());
  // The stored length is checked against the bytes left before the string is built. A huge length
  // therefore fails with a message instead of causing a huge allocation.
  if (remaining() < *len) return failf("Unexpected EOF reading string of length {}", *len);
  std::string s(reinterpret_cast<const char*>(data_.data() + pos_), *len);
  pos_ += *len;
  if (auto e = utf8_error(s)) return failf("Invalid UTF-8 in string: {}", *e);
  return s;
}

Result<void> GgufReader::skip_value(uint32_t type) { return skip(type, 0); }

Result<void> GgufReader::skip(uint32_t type, int depth) {
  // Ids above 12 fail here, including element types that the array branch reaches through
  // recursion.
  if (type > kMaxMetaType) return failf("Unknown metadata value type: {}", type);
  if (type == kTypeString) {
    auto s = read_string();
    if (!s) return std::unexpected(s.error());
    return {};
  }
  if (type == kTypeArray) {
    // Limiting the depth limits the recursion, so deeply nested arrays cannot exhaust the stack;
    // the outermost array is at depth 0.
    if (depth >= kMaxArrayDepth) return failf("Metadata arrays nested deeper than {} levels", kMaxArrayDepth);
    auto elem = read_u32();
    if (!elem) return std::unexpected(elem.error());
    auto count = read_u64();
    if (!count) return std::unexpected(count.error());
    if (const uint64_t size = fixed_size(*elem); size > 0) {
      // Fixed-size elements are passed over at once.
      if (u128(*count) * size > remaining()) return fail("Unexpected EOF while skipping metadata value");
      pos_ += *count * size;
      return {};
    }
    // Strings and nested arrays are skipped one by one. Each one read consumes at least 8 bytes,
    // so a huge count runs into EOF instead of looping on.
    for (uint64_t i = 0; i < *count; ++i)
      if (auto r = skip(*elem, depth + 1); !r) return r;
    return {};
  }
  const uint64_t size = fixed_size(type);
  if (size > remaining()) return fail("Unexpected EOF while skipping metadata value");
  pos_ += size;
  return {};
}

// ---------------------------------------------------------------- file

Result<GgufFile> GgufFile::open(const std::string& path) {
  // MappedFile::open reports through at_mmap which step failed, so the message can say either open
  // or mmap.
  bool at_mmap = false;
  auto mf = MappedFile::open(path, &at_mmap);
  if (!mf)
    return at_mmap ? failf("Failed to mmap GGUF file {}: {}", path, mf.error())
                   : failf("Failed to open GGUF file {}: {}", path, mf.error());
  GgufFile f;
  f.mmap = std::move(*mf);
  const std::span<const uint8_t> bytes(f.mmap.data(), f.mmap.size());
  // The magic, version and two counts take 4 + 4 + 8 + 8 = 24 bytes, so the four reads below
  // cannot fail and their results are dereferenced unchecked.
  if (bytes.size() < 24) return fail("GGUF file too small for header");
  GgufReader r(bytes);
  const uint32_t magic = *r.read_u32();
  if (magic != kMagic) return failf("Bad GGUF magic: 0x{:08x} (expected 0x{:08x})", magic, kMagic);
  f.version = *r.read_u32();
  if (f.version != 2 && f.version != 3) return failf("Unsupported GGUF version: {} (supported: 2-3)", f.version);
  const uint64_t tensor_count = *r.read_u64();
  const uint64_t kv_count = *r.read_u64();
  log::debug(log::kGguf, "GGUF v{}: {} tensors, {} metadata KV pairs, {:.1f} GB", f.version, tensor_count, kv_count,
            static_cast<double>(bytes.size()) / 1e9);

  // Keys are read in file order. A repeated key overwrites the earlier value in metadata, and a
  // repeated general.alignment overwrites the earlier alignment.
  for (uint64_t j = 1; j <= kv_count; ++j) {
    auto key = r.read_string();
    if (!key) return std::unexpected(key.error());
    auto type = r.read_u32();
    if (!type) return std::unexpected(type.error());
    if (*key == kAlignmentKey) {
      // The format defines it as a uint32 power of two: the alignment of the
      // data section and of every tensor in it.
      if (*type != kTypeUint32)
        return failf("Invalid {}: stored as metadata value type {}, the format requires uint32 (type {})",
                     kAlignmentKey, *type, kTypeUint32);
      auto a = r.read_u32();
      if (!a) return std::unexpected(a.error());
      // a & (a - 1) clears the lowest set bit, so it is zero only for a power of two: 64 passes
      // and 48 (0b110000) fails. Zero is rejected separately, since it would also give zero.
      if (*a == 0 || (*a & (*a - 1)) != 0)
        return failf("Invalid {}: {} is not a power of two", kAlignmentKey, *a);
      f.alignment = *a;
    } else if (*type != kTypeArray && *type <= kMaxMetaType) {
      GgufMetaValue v;
      // Each type is read at its stored width and widened to the variant alternative the header
      // lists; a bool is true for any nonzero byte. The default branch handles type 12, because
      // type 9 and ids above 12 go to the other branches.
      switch (*type) {
        case 0: { auto x = r.read_u8(); if (!x) return std::unexpected(x.error()); v = uint32_t{*x}; break; }
        case 1: { auto x = r.read_u8(); if (!x) return std::unexpected(x.error()); v = int32_t{static_cast<int8_t>(*x)}; break; }
        case 2: { auto x = r.read_fixed<uint16_t>("u16"); if (!x) return std::unexpected(x.error()); v = uint32_t{*x}; break; }
        case 3: { auto x = r.read_fixed<int16_t>("i16"); if (!x) return std::unexpected(x.error()); v = int32_t{*x}; break; }
        case 4: { auto x = r.read_u32(); if (!x) return std::unexpected(x.error()); v = *x; break; }
        case 5: { auto x = r.read_i32(); if (!x) return std::unexpected(x.error()); v = *x; break; }
        case 6: { auto x = r.read_f32(); if (!x) return std::unexpected(x.error()); v = *x; break; }
        case 7: { auto x = r.read_u8(); if (!x) return std::unexpected(x.error()); v = *x != 0; break; }
        case 8: { auto x = r.read_string(); if (!x) return std::unexpected(x.error()); v = std::move(*x); break; }
        case 10: { auto x = r.read_u64(); if (!x) return std::unexpected(x.error()); v = *x; break; }
        case 11: { auto x = r.read_fixed<int64_t>("i64"); if (!x) return std::unexpected(x.error()); v = *x; break; }
        default: { auto x = r.read_fixed<double>("f64"); if (!x) return std::unexpected(x.error()); v = *x; break; }
      }
      f.metadata[*key] = std::move(v);
    } else if (auto s = r.skip_value(*type); !s) {
      return std::unexpected(s.error());
    }
    if (j % 100 == 0) log::debug(log::kGguf, "Parsed {}/{} metadata entries", j, kv_count);
  }

  // The smallest directory entry is 24 bytes (empty name, no dimensions): no
  // count can make us reserve more entries than the file could hold.
  f.tensor_names.reserve(std::min<uint64_t>(tensor_count, r.remaining() / 24));
  for (uint64_t i = 0; i < tensor_count; ++i) {
    GgufTensorInfo info;
    auto name = r.read_string();
    if (!name) return std::unexpected(name.error());
    info.name = std::move(*name);
    auto n_dims = r.read_u32();
    if (!n_dims) return std::unexpected(n_dims.error());
    info.dims.reserve(std::min<uint64_t>(*n_dims, r.remaining() / 8));
    // The element count is multiplied in 128 bits and capped at 2^64, so that it can later be
    // stored as UINT64_MAX. The capped value times any 64-bit dimension still fits in 128 bits.
    // For example, dims 2^40 and 2^40 give 2^80, which is capped and stored as UINT64_MAX. A zero
    // dimension anywhere gives 0.
    u128 n = 1;
    for (uint32_t d = 0; d < *n_dims; ++d) {
      auto dim = r.read_u64();
      if (!dim) return std::unexpected(dim.error());
      info.dims.push_back(*dim);
      n = std::min(n * *dim, u128(UINT64_MAX) + 1);  // saturates past 64 bits
    }
    info.n_elements = n > u128(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(n);
    auto type = r.read_u32();
    if (!type) return std::unexpected(type.error());
    auto gt = ggml_type_from_u32(*type);
    if (!gt) return failf("{} (tensor '{}')", gt.error(), info.name);
    info.ggml_type = *gt;
    auto offset = r.read_u64();
    if (!offset) return std::unexpected(offset.error());
    info.offset = *offset;
    // tensor_names keeps directory order and repeated names, while the map keeps only the last
    // entry for each name. The key is copied first because info, including its name, is moved into
    // the map.
    f.tensor_names.push_back(info.name);
    std::string key = info.name;
    f.tensors.insert_or_assign(std::move(key), std::move(info));
  }
  // Rounds the cursor up to a multiple of the alignment: a cursor at 1000 with alignment 32 gives
  // 1024, and a cursor already at 1024 stays there.
  f.data_offset = (r.pos() + f.alignment - 1) / f.alignment * f.alignment;
  // Where each tensor's bytes end at the latest: the next tensor's start, or
  // the end of the file.
  if (auto r = f.mmap.check_intact("GGUF file"); !r) return std::unexpected(r.error());
  // Only the offsets of the map's entries are gathered, so the earlier entry of a repeated name
  // does not bound its neighbours. The list is sorted and deduplicated so that upper_bound finds
  // the next distinct start.
  for (const auto& [name, info] : f.tensors) f.starts_.push_back(info.offset);
  std::sort(f.starts_.begin(), f.starts_.end());
  f.starts_.erase(std::unique(f.starts_.begin(), f.starts_.end()), f.starts_.end());
  log::debug(log::kGguf, "GGUF parsed: {} tensors, data starts at offset {} ({:.1f} MB header+metadata)", f.tensors.size(),
            f.data_offset, static_cast<double>(f.data_offset) / 1e6);

  // Counts tensors by type name. The map yields names in sorted order, and the stable sort by
  // descending count keeps that order among ties, giving for example "A=10 | B=10 | C=2".
  std::map<std::string, uint64_t> per_type;
  for (const auto& [name, info] : f.tensors) ++per_type[ggml_type_name(info.ggml_type)];
  std::vector<std::pair<std::string, uint64_t>> counts(per_type.begin(), per_type.end());
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string summary;
  for (const auto& [name, n] : counts) summary += (summary.empty() ? "" : " | ") + fmt::format("{}={}", name, n);
  log::debug(log::kGguf, "GGUF tensor types: {}", summary);
  return f;
}

Result<std::span<const uint8_t>> GgufFile::tensor_data(const GgufTensorInfo& info) const {
  const GgmlTypeTraits& row = ggml_traits(info.ggml_type);
  const u128 start = u128(data_offset) + info.offset;
  // The byte size is a whole number of blocks: n_elements rounded up to block_elems, times
  // block_bytes. With 100 elements, 32 per block and 18 bytes per block, that is 4 blocks, or 72
  // bytes. The sums are done in 128 bits so a UINT64_MAX count or a huge offset cannot wrap past
  // the size check.
  const u128 end = start + (u128(info.n_elements) + row.block_elems - 1) / row.block_elems * row.block_bytes;
  if (end > mmap.size())
    return failf("Tensor '{}' data [{}..{}) exceeds file size {}", info.name, start, end, mmap.size());
  return std::span<const uint8_t>(mmap.data() + static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

Result<std::vector<float>> GgufFile::dequantize_tensor(const GgufTensorInfo& info) const {
  auto d = tensor_data(info);
  if (!d) return std::unexpected(d.error());
  // The span may end with a partly filled block, so n_elements is passed along to tell the decoder
  // how many values to produce.
  return dequantize_raw_data(info.ggml_type, *d, info.n_elements);
}

std::optional<std::array<std::string, 3>> GgufFile::find_shared_expert_tensors(uint64_t layer) const {
  std::array<std::string, 3> names = {fmt::format("blk.{}.ffn_gate_shexp.weight", layer),
                                      fmt::format("blk.{}.ffn_up_shexp.weight", layer),
                                      fmt::format("blk.{}.ffn_down_shexp.weight", layer)};
  // Only the gate tensor's presence is tested; a caller that uses the up and down names must look
  // them up itself.
  if (!tensors.contains(names[0])) return std::nullopt;
  return names;
}

uint64_t GgufFile::fingerprint(uint64_t h) const {
  // The head is clamped to the file size, because rounding the cursor up to the alignment can go
  // past the end of a file that stops right there.
  const std::size_t head = static_cast<std::size_t>(std::min<uint64_t>(data_offset, mmap.size()));
  h = fnv1a_continue(h, std::span(mmap.data(), head));
  if (alignment != kDefaultAlignment) {
    // Files whose alignment was once taken for 32: a cache built from them
    // then does not count as theirs.
    const std::string note = fmt::format("{}={}", kAlignmentKey, alignment);
    h = fnv1a_continue(h, std::span(reinterpret_cast<const unsigned char*>(note.data()), note.size()));
  }
  // Tensors are hashed in directory order, so the result depends on that order. A repeated name
  // hashes the map's single entry once per repeat, and a tensor whose range lies outside the file
  // is left out without an error.
  for (const auto& name : tensor_names) {
    const GgufTensorInfo& t = tensors.at(name);
    if (auto d = tensor_data(t)) h = fnv1a_continue(h, d->first(std::min<std::size_t>(64, d->size())));
  }
  return h;
}

uint64_t GgufFile::room(const GgufTensorInfo& info) const {
  const u128 start = u128(data_offset) + info.offset;
  // A tensor that starts at or past the end of the file gets no room; this also keeps end - start
  // below from going negative.
  if (start >= mmap.size()) return 0;
  // upper_bound finds the first distinct start greater than this tensor's, so tensors sharing an
  // offset share a room. Example: offsets {0, 4096}, data_offset 1024 and a 9000-byte file give
  // the tensor at 0 a room of 5120 - 1024 = 4096, and the tensor at 4096 a room of 9000 - 5120 =
  // 3880.
  auto next = std::upper_bound(starts_.begin(), starts_.end(), info.offset);
  const u128 end = next == starts_.end() ? u128(mmap.size()) : std::min(u128(data_offset) + *next, u128(mmap.size()));
  return static_cast<uint64_t>(end - start);
}

bool GgufFile::last_in_file(const GgufTensorInfo& info) const {
  // Tensors are compared by offset only, so every tensor sharing the largest offset counts as
  // last.
  return std::upper_bound(starts_.begin(), starts_.end(), info.offset) == starts_.end();
}

const GgufTensorInfo* GgufFile::find(std::string_view name) const {
  // The std::less<> comparator lets a string_view be looked up without building a std::string.
  auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : &it->second;
}

}  // namespace talvek
