// Read-only shared file mappings with paging advice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errors.hpp"

namespace talvek {

// System page size, queried once.
std::size_t page_size();

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the whole file read-only and shared; the descriptor is not kept.
  // Errors carry the system's text. An empty file maps to an empty range.
  // When `at_mmap` is given it tells whether a failure came from the mapping
  // (true) or from opening the file (false).
  static Result<MappedFile> open(const std::string& path, bool* at_mmap = nullptr);

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // PopulateRead maps the range's pages in one call (falls back to WillNeed
  // on kernels without it).
  enum class Advice { Sequential, WillNeed, DontNeed, PopulateRead };
  // Advice over [offset, offset+len) of the mapping, start rounded down to a
  // page; failures are ignored.
  void advise(Advice a, std::size_t offset, std::size_t len) const;
  void advise_all(Advice a) const { advise(a, 0, size_); }

 private:
  void release();
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Text of errno for messages.
std::string errno_text(int err);

}  // namespace talvek
