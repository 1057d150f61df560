// GGUF files (versions 2 and 3): the header, the metadata's scalar values
// and strings (arrays are passed over), the alignment (general.alignment), the tensor directory and the tensors' bytes as views into a read-only map of the
// whole file. Every read is checked against the map, so a truncated or hostile
// file fails with a message, never by reading outside it; counts and lengths
// are never trusted to size an allocation beyond what the remaining bytes can
// hold. Log target talvek::gguf.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/mmap.hpp"
#include "kernels/ggml_types.hpp"

namespace talvek {

// "Unknown GGML type: {}" for any other id.
Result<GgmlType> ggml_type_from_u32(uint32_t id);

// A kept metadata value: U32, U64, I32, F32, String, Bool, I64, F64 (in this
// order). The narrower integer types are widened: UINT8 and UINT16 to U32,
// INT8 and INT16 to I32.
using GgufMetaValue = std::variant<uint32_t, uint64_t, int32_t, float, std::string, bool, int64_t, double>;

struct GgufTensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // as stored: the fastest-varying dimension first
  GgmlType ggml_type = GgmlType::F32;
  uint64_t offset = 0;      // from the start of the data section
  uint64_t n_elements = 1;  // product of dims (UINT64_MAX when it does not fit)
};

// A cursor over the mapped bytes. A failed read ends the parse, so the
// position after one is of no further use.
class GgufReader {
 public:
  explicit GgufReader(std::span<const uint8_t> data, uint64_t pos = 0) : data_(data), pos_(pos) {}
  Result<uint8_t> read_u8();
  Result<uint32_t> read_u32();
  Result<int32_t> read_i32();
  Result<uint64_t> read_u64();
  Result<float> read_f32();
  Result<std::string> read_string();
  // Any fixed-size value (little-endian, as stored); `what` names it in the
  // EOF message.
  template <class T>
  Result<T> read_fixed(const char* what);
  // Skips one value of the given metadata type (arrays nest, at most
  // kMaxArrayDepth levels deep).
  Result<void> skip_value(uint32_t type);
  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return data_.size() - pos_; }

  static constexpr int kMaxArrayDepth = 64;

 private:
  Result<void> skip(uint32_t type, int depth);
  std::span<const uint8_t> data_;
  uint64_t pos_;
};

class GgufFile {
 public:
  static Result<GgufFile> open(const std::string& path);

  // The tensor's bytes: [data_offset + offset, + its byte size) of the map.
  // "Tensor '{}' data [{}..{}) exceeds file size {}" when that range does not
  // fit in the file (or cannot be represented).
  Result<std::span<const uint8_t>> tensor_data(const GgufTensorInfo& info) const;
  // n_elements f32 values through the tensor type's block decoder.
  Result<std::vector<float>> dequantize_tensor(const GgufTensorInfo& info) const;
  // gate, up and down names of a layer's fused shared experts, when its gate
  // tensor exists (only the gate name is looked up).
  std::optional<std::array<std::string, 3>> find_shared_expert_tensors(uint64_t layer) const;
  const GgufTensorInfo* find(std::string_view name) const;
  // `seed` carried on (FNV-1a) over everything before the tensor data (header,
  // metadata, directory) and the first 64 bytes of each tensor: what tells
  // one file from another without reading the data.
  uint64_t fingerprint(uint64_t seed) const;
  // Bytes from the tensor's start to the start of the tensor that follows it
  // in the file (by offset), or to the end of the file: the most its data
  // may take. 0 when it starts past the end.
  uint64_t room(const GgufTensorInfo& info) const;
  // Whether no tensor starts after this one.
  bool last_in_file(const GgufTensorInfo& info) const;
  // Drops the map's pages (don't-need advice over the whole file).
  void drop_pages() const { mmap.advise_all(MappedFile::Advice::DontNeed); }

  std::vector<std::string> tensor_names;  // directory order, repeats kept
  std::map<std::string, GgufTensorInfo, std::less<>> tensors;  // a repeated name: the later entry
  std::map<std::string, GgufMetaValue> metadata;  // every key but general.alignment and arrays
  MappedFile mmap;
  uint64_t data_offset = 0;
  uint32_t version = 0;
  // general.alignment (a power of two; 32 when the file does not set it):
  // the data section and every tensor's offset are multiples of it.
  uint32_t alignment = kDefaultAlignment;
  static constexpr uint32_t kDefaultAlignment = 32;

 private:
  std::vector<uint64_t> starts_;  // the distinct tensor offsets, ascending
};

// Rust-style description of the first invalid UTF-8 sequence in `s`, or
// nothing when it is valid ("invalid utf-8 sequence of {} bytes from index
// {}" / "incomplete utf-8 byte sequence from index {}").
std::optional<std::string> utf8_error(std::string_view s);

}  // namespace talvek
