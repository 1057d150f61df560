// Read-only access to safetensors shards and their index.
//
// A shard is mapped whole; tensors are handed out as byte ranges or typed
// views into the mapping without copying. Every lookup checks the entry's
// byte range against the mapping and against its shape, so a hostile header
// can never make a caller read outside the file.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/aligned_vec.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/mmap.hpp"

namespace talvek {

enum class Dtype { BOOL, U8, I8, I16, I32, I64, F16, BF16, F32, F64 };

std::size_t dtype_size(Dtype d);
const char* dtype_name(Dtype d);

struct TensorInfo {
  Dtype dtype = Dtype::U8;
  std::vector<uint64_t> shape;
  std::pair<uint64_t, uint64_t> data_offsets{0, 0};

  // Product of the dimensions (1 for a scalar); false on overflow.
  bool element_count(uint64_t& out) const;
};

struct SafetensorsError {
  enum class Kind { Io, FileTooSmall, HeaderParse, TensorNotFound, DataOffsetOutOfBounds };
  Kind kind;
  std::string detail;  // I/O text, parser text or tensor name
  std::string to_string() const;
};

template <class T>
using StResult = std::expected<T, SafetensorsError>;

// A typed view of a tensor's elements. Points into the mapping when the data
// is aligned for T; an unaligned start (the file decides) is served from an
// aligned copy instead.
template <class T>
struct TypedView {
  std::span<const T> data;
  AVec<T> owned;
  std::size_t size() const { return data.size(); }
};

class MmapSafetensors {
 public:
  static StResult<MmapSafetensors> open(const std::string& path);

  StResult<std::span<const unsigned char>> tensor_data(std::string_view name) const;

  // Elements of width sizeof(T) (2: I16/F16/BF16, 4: I32/F32). A dtype of
  // another width is a caller error (internal error): check the dtype first
  // where the model may vary.
  template <class T>
  StResult<TypedView<T>> tensor_as_slice(std::string_view name) const;

  // Read-ahead hint for a tensor's bytes; unknown names are ignored.
  void prefetch_tensor(std::string_view name) const;
  // Drops the mapping's pages from memory; it stays valid (pages fault in again).
  void evict_page_cache() const;
  // The same for one tensor's bytes; unknown names are ignored.
  void evict_tensor(std::string_view name) const;
  // Reads a tensor's bytes and maps their pages now (one call; blocks).
  void populate_tensor(std::string_view name) const;

  const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }
  const TensorInfo* find(std::string_view name) const;
  uint64_t data_start() const { return data_start_; }
  std::size_t file_size() const { return mmap_.size(); }
  // Whether the shard was cut short while its mapping was read (MappedFile).
  Result<void> check_intact() const { return mmap_.check_intact("Shard"); }

 private:
  MappedFile mmap_;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
  uint64_t data_start_ = 0;
};

// Parses a shard header (the JSON object after the length prefix).
StResult<std::map<std::string, TensorInfo, std::less<>>> parse_safetensors_header(std::string_view json);

struct SafetensorsIndex {
  std::map<std::string, std::string, std::less<>> weight_map;  // tensor name -> shard file name

  // Parses model.safetensors.index.json text; other members are ignored.
  static Result<SafetensorsIndex> parse(std::string_view json);
};

// Reads a whole text file: a regular file of at most `max_bytes` ("{}" of the
// system error, or what read_small_file says of a device, a FIFO or a file
// too large).
Result<std::string> read_file_text(const std::string& path, uint64_t max_bytes = kMaxSmallFileBytes);

}  // namespace talvek
