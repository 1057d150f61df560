/*
 * Reads safetensors shards and their index. MmapSafetensors::open maps a file, takes the 8-byte
 * header length, and passes the JSON header to parse_safetensors_header. That function parses it
 * through a DuplicateWatch callback and turns each entry except __metadata__ into a TensorInfo.
 * Later calls look tensors up in this map and return spans of the mapped data only after checking
 * offsets, element count and dtype size. tensor_as_slice adds a typed view, copying the bytes when
 * they are misaligned. SafetensorsIndex::parse applies the same duplicate check to the index's
 * weight_map field.
 */
#include "formats/safetensors.hpp"

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/log.hpp"

namespace talvek {

namespace {

// One row per dtype, giving its spelling in the header and its bytes per element. parse_entry maps
// header strings through this table, and dtype_size and dtype_name search it.
struct DtypeRow {
  const char* name;
  Dtype dtype;
  std::size_t size;
};
constexpr DtypeRow kDtypes[] = {
    {"BOOL", Dtype::BOOL, 1}, {"U8", Dtype::U8, 1},   {"I8", Dtype::I8, 1},     {"I16", Dtype::I16, 2},
    {"I32", Dtype::I32, 4},   {"I64", Dtype::I64, 8}, {"F16", Dtype::F16, 2},   {"BF16", Dtype::BF16, 2},
    {"F32", Dtype::F32, 4},   {"F64", Dtype::F64, 8},
};

using json = nlohmann::json;

// Duplicate-member detection for the objects whose fields are deserialized:
// the tensor entries (depth 2 of a shard header) or the index root (depth 1).
// The DOM keeps the last of repeated keys, which is what we want for tensor
// names; a repeated *field* is an error.
class DuplicateWatch {
 public:
  DuplicateWatch(std::size_t depth, std::set<std::string> fields) : depth_(depth), fields_(std::move(fields)) {}

  // nlohmann's parser calls this once per event. Returning true keeps every value in the DOM, so
  // the watch only observes. stack_ holds one key set per open object, so stack_.size() is the
  // nesting depth of the object being read.
  bool operator()(int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        stack_.emplace_back();
        // top_key_ is the root key just read. Inside the root's __metadata__ object the keys are
        // free-form, so the keys at the watched depth are not checked there.
        if (stack_.size() == depth_ && depth_ > 1 && top_key_ == "__metadata__") skip_ = true;
        break;
      case json::parse_event_t::object_end:
        if (stack_.size() == depth_) skip_ = false;
        if (!stack_.empty()) stack_.pop_back();
        break;
      case json::parse_event_t::key: {
        const std::string& k = parsed.get_ref<const std::string&>();
        if (stack_.size() == 1) top_key_ = k;
        // Only watched field names at the watched depth are recorded, and only the first repeat is
        // kept. For example, {"w":{"dtype":"F16","dtype":"F32",...}} records dtype, although the
        // DOM alone would silently keep F32.
        if (stack_.size() == depth_ && !skip_ && fields_.count(k) && !stack_.back().insert(k).second &&
            duplicate_.empty())
          duplicate_ = k;
        break;
      }
      default:
        break;
    }
    return true;
  }
  const std::string& duplicate() const { return duplicate_; }

 private:
  std::size_t depth_;
  std::set<std::string> fields_;
  std::vector<std::set<std::string>> stack_;
  std::string top_key_;
  std::string duplicate_;
  bool skip_ = false;
};

std::string type_name(const json& v) { return v.type_name(); }

// Field presence is checked first because indexing a const json with a missing key is not allowed.
// Keys other than the three fields are ignored.
Result<TensorInfo> parse_entry(const std::string& name, const json& v) {
  if (!v.is_object()) return failf("invalid type: {} for tensor {}, expected struct TensorInfo", type_name(v), name);
  for (const char* f : {"dtype", "shape", "data_offsets"})
    if (!v.contains(f)) return failf("missing field `{}`", f);
  TensorInfo t;
  const json& d = v["dtype"];
  if (!d.is_string()) return failf("invalid type: {}, expected a dtype string", type_name(d));
  const std::string& dn = d.get_ref<const std::string&>();
  bool known = false;
  for (const auto& row : kDtypes)
    if (dn == row.name) {
      t.dtype = row.dtype;
      known = true;
    }
  if (!known) return failf("unknown variant `{}`, expected one of BOOL, U8, I8, I16, I32, I64, F16, BF16, F32, F64", dn);
  const json& s = v["shape"];
  if (!s.is_array()) return failf("invalid type: {}, expected a sequence for shape", type_name(s));
  for (const auto& x : s) {
    // is_number_unsigned rejects negative and fractional values, so a shape of [-1] or [2.5]
    // fails.
    if (!x.is_number_unsigned()) return failf("invalid value in shape of {}: expected u64", name);
    t.shape.push_back(x.get<uint64_t>());
  }
  const json& o = v["data_offsets"];
  // Requires exactly two unsigned numbers; whether begin ≤ end is checked later, in tensor_data.
  if (!o.is_array() || o.size() != 2 || !o[0].is_number_unsigned() || !o[1].is_number_unsigned())
    return failf("invalid data_offsets for {}: expected a tuple of two u64", name);
  t.data_offsets = {o[0].get<uint64_t>(), o[1].get<uint64_t>()};
  return t;
}

}  // namespace

// A Dtype missing from the table falls back to 1 byte here and to "?" in dtype_name, instead of
// failing.
std::size_t dtype_size(Dtype d) {
  for (const auto& row : kDtypes)
    if (row.dtype == d) return row.size;
  return 1;
}

const char* dtype_name(Dtype d) {
  for (const auto& row : kDtypes)
    if (row.dtype == d) return row.name;
  return "?";
}

// Multiplies the shape with an overflow check. An empty shape (a scalar) gives 1 and a zero
// dimension gives 0. A shape of [2^32, 2^32] overflows, so the method returns false and leaves out
// untouched.
bool TensorInfo::element_count(uint64_t& out) const {
  uint64_t n = 1;
  for (uint64_t dim : shape)
    if (__builtin_mul_overflow(n, dim, &n)) return false;
  out = n;
  return true;
}

std::string SafetensorsError::to_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("IO error: {}", detail);
    case Kind::FileTooSmall: return "File too small to contain header";
    case Kind::HeaderParse: return fmt::format("Header parse error: {}", detail);
    case Kind::TensorNotFound: return fmt::format("Tensor not found: {}", detail);
    case Kind::DataOffsetOutOfBounds: return fmt::format("Data offset out of bounds for tensor {}", detail);
  }
  // Reached only for a kind value outside the enumerators.
  return detail;
}

// The order of the checks decides the message: a syntax error first, then a repeated field, then a
// root that is not an object. Repeated tensor names are not errors; the DOM keeps the last one.
StResult<std::map<std::string, TensorInfo, std::less<>>> parse_safetensors_header(std::string_view text) {
  auto err = [](std::string m) { return std::unexpected(SafetensorsError{SafetensorsError::Kind::HeaderParse, std::move(m)}); };
  DuplicateWatch watch(2, {"dtype", "shape", "data_offsets"});
  json root;
  try {
    root = json::parse(text.begin(), text.end(), std::ref(watch));
  } catch (const json::exception& e) {
    return err(e.what());
  }
  if (!watch.duplicate().empty()) return err(fmt::format("duplicate field `{}`", watch.duplicate()));
  if (!root.is_object()) return err(fmt::format("invalid type: {}, expected a map", type_name(root)));
  std::map<std::string, TensorInfo, std::less<>> out;
  for (auto it = root.begin(); it != root.end(); ++it) {
    // __metadata__ holds free-form strings, not a tensor entry.
    if (it.key() == "__metadata__") continue;
    auto t = parse_entry(it.key(), it.value());
    if (!t) return err(t.error());
    out[it.key()] = std::move(*t);
  }
  return out;
}

StResult<MmapSafetensors> MmapSafetensors::open(const std::string& path) {
  using K = SafetensorsError::Kind;
  auto m = MappedFile::open(path);
  if (!m) return std::unexpected(SafetensorsError{K::Io, m.error()});
  MmapSafetensors st;
  st.mmap_ = std::move(*m);
  const std::size_t size = st.mmap_.size();
  if (size < 8) return std::unexpected(SafetensorsError{K::FileTooSmall, ""});
  uint64_t n;
  // The header length is copied with memcpy in host byte order. It is compared with size - 8 (size
  // is at least 8 here) rather than computing 8 + n, which avoids overflow for a huge n.
  std::memcpy(&n, st.mmap_.data(), 8);
  if (n > size - 8) return std::unexpected(SafetensorsError{K::FileTooSmall, ""});
  auto hdr = parse_safetensors_header(
      std::string_view(reinterpret_cast<const char*>(st.mmap_.data()) + 8, static_cast<std::size_t>(n)));
  // A failed check_intact is reported before any error from parsing the header.
  if (auto r = st.mmap_.check_intact("Shard"); !r) return std::unexpected(SafetensorsError{K::Io, r.error()});
  if (!hdr) return std::unexpected(hdr.error());
  st.tensors_ = std::move(*hdr);
  // The data offsets in the header count from this point, the first byte after the header.
  st.data_start_ = 8 + n;
  st.mmap_.advise_all(MappedFile::Advice::Sequential);
  log::debug(log::kSafetensors, "Opened {} — {} tensors, {:.1f} MB data", path, st.tensors_.size(),
            static_cast<double>(size - 8 - n) / (1024.0 * 1024.0));
  return st;
}

const TensorInfo* MmapSafetensors::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

StResult<std::span<const unsigned char>> MmapSafetensors::tensor_data(std::string_view name) const {
  using K = SafetensorsError::Kind;
  const TensorInfo* t = find(name);
  if (t == nullptr) return std::unexpected(SafetensorsError{K::TensorNotFound, std::string(name)});
  const auto [begin, end] = t->data_offsets;
  uint64_t abs_end, count, need;
  // Rejects reversed offsets, an end past the file (the add is checked for overflow), a shape
  // whose element count overflows, and a range smaller than count times element size. Example: F16
  // with shape [3,4] needs 24 bytes, so offsets [0,24] pass, [0,20] fail, and [0,32] pass and
  // return all 32 bytes.
  const bool bad = begin > end || __builtin_add_overflow(data_start_, end, &abs_end) || abs_end > mmap_.size() ||
                   !t->element_count(count) || __builtin_mul_overflow(count, dtype_size(t->dtype), &need) ||
                   end - begin < need;
  if (bad) return std::unexpected(SafetensorsError{K::DataOffsetOutOfBounds, std::string(name)});
  // begin ≤ end and data_start_ + end ≤ size hold here, so the span lies inside the map.
  return std::span<const unsigned char>(mmap_.data() + data_start_ + begin, end - begin);
}

template <class T>
StResult<TypedView<T>> MmapSafetensors::tensor_as_slice(std::string_view name) const {
  auto bytes = tensor_data(name);
  if (!bytes) return std::unexpected(bytes.error());
  const TensorInfo& t = *find(name);
  // Besides a size mismatch, the 1-byte dtypes are refused for any T.
  if (dtype_size(t.dtype) != sizeof(T) || t.dtype == Dtype::BOOL || t.dtype == Dtype::U8 || t.dtype == Dtype::I8)
    internal_error(fmt::format("Type size mismatch: requested {} bytes, tensor dtype is {} ({} bytes)", sizeof(T),
                               dtype_name(t.dtype), dtype_size(t.dtype)));
  uint64_t count;
  t.element_count(count);  // checked by tensor_data
  TypedView<T> v;
  // Returns a view into the map when the address is aligned for T; otherwise the bytes are copied
  // into owned and data points there. count * sizeof(T) fits in the span, because tensor_data
  // checked that the range holds at least that many bytes.
  if (reinterpret_cast<std::uintptr_t>(bytes->data()) % alignof(T) == 0) {
    v.data = std::span<const T>(reinterpret_cast<const T*>(bytes->data()), count);
  } else {
    v.owned.resize(count);
    if (count > 0) std::memcpy(v.owned.data(), bytes->data(), count * sizeof(T));
    v.data = std::span<const T>(v.owned.data(), count);
  }
  return v;
}

// Only these element types are instantiated, so other files can request only these.
template StResult<TypedView<uint16_t>> MmapSafetensors::tensor_as_slice<uint16_t>(std::string_view) const;
template StResult<TypedView<int16_t>> MmapSafetensors::tensor_as_slice<int16_t>(std::string_view) const;
template StResult<TypedView<int32_t>> MmapSafetensors::tensor_as_slice<int32_t>(std::string_view) const;
template StResult<TypedView<uint32_t>> MmapSafetensors::tensor_as_slice<uint32_t>(std::string_view) const;
template StResult<TypedView<float>> MmapSafetensors::tensor_as_slice<float>(std::string_view) const;

void MmapSafetensors::prefetch_tensor(std::string_view name) const {
  const TensorInfo* t = find(name);
  if (t == nullptr) return;
  const auto [begin, end] = t->data_offsets;
  // This only gives advice. An unknown name, reversed offsets or a start at or past the end of the
  // file returns without doing anything, and nothing is reported.
  if (begin > end || data_start_ + begin >= mmap_.size()) return;
  mmap_.advise(MappedFile::Advice::WillNeed, data_start_ + begin, end - begin);
}

void MmapSafetensors::populate_tensor(std::string_view name) const {
  const TensorInfo* t = find(name);
  if (t == nullptr) return;
  const auto [begin, end] = t->data_offsets;
  // Uses the same guards as prefetch_tensor, with PopulateRead advice over the tensor's range.
  if (begin > end || data_start_ + begin >= mmap_.size()) return;
  mmap_.advise(MappedFile::Advice::PopulateRead, data_start_ + begin, end - begin);
}

void MmapSafetensors::evict_tensor(std::string_view name) const {
  const TensorInfo* t = find(name);
  if (t == nullptr) return;
  const auto [begin, end] = t->data_offsets;
  // Uses the same guards as prefetch_tensor, with DontNeed advice over the tensor's range only.
  if (begin > end || data_start_ + begin >= mmap_.size()) return;
  mmap_.advise(MappedFile::Advice::DontNeed, data_start_ + begin, end - begin);
}

void MmapSafetensors::evict_page_cache() const { mmap_.advise_all(MappedFile::Advice::DontNeed); }

Result<SafetensorsIndex> SafetensorsIndex::parse(std::string_view text) {
  // Depth 1 watches only the root: a repeated weight_map field is an error, while a repeated
  // tensor name inside it keeps the last value. Root keys other than weight_map are ignored.
  DuplicateWatch watch(1, {"weight_map"});
  json root;
  try {
    root = json::parse(text.begin(), text.end(), std::ref(watch));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!watch.duplicate().empty()) return failf("duplicate field `{}`", watch.duplicate());
  if (!root.is_object()) return failf("invalid type: {}, expected struct SafetensorsIndex", type_name(root));
  auto it = root.find("weight_map");
  if (it == root.end()) return fail("missing field `weight_map`");
  if (!it->is_object()) return failf("invalid type: {}, expected a map for weight_map", type_name(*it));
  SafetensorsIndex idx;
  for (auto e = it->begin(); e != it->end(); ++e) {
    // Each value must be a string; a number or null fails with the tensor's name in the message.
    if (!e.value().is_string()) return failf("invalid type: {}, expected a string for {}", type_name(e.value()), e.key());
    idx.weight_map[e.key()] = e.value().get<std::string>();
  }
  return idx;
}

// Returns read_small_file's result unchanged, with the same size limit.
Result<std::string> read_file_text(const std::string& path, uint64_t max_bytes) {
  return read_small_file(path, max_bytes);
}

}  // namespace talvek
