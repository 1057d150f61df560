// Read-only shared file mappings with paging advice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

  // A file cut short after it was mapped would make a read of its missing
  // pages a fatal SIGBUS. Reads of a MappedFile never fault: the process's
  // SIGBUS handler puts zero pages in the missing part's place (from the
  // faulting page to the mapping's end) and marks the file damaged, and the
  // read goes on with zeros. Whoever read from the mapping checks damaged()
  // before trusting what it read (and before publishing anything made of it):
  // the error names the file.
  bool damaged() const;
  Result<void> check_intact(std::string_view what) const;
  const std::string& path() const { return path_; }

 private:
  void release();
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::string path_;
  int slot_ = -1;  // in the fault handler's table of mappings
};

// A file kept open for reading at offsets (pread): nothing is mapped, so a
// file that shrinks under a reader gives an error, never a fault. The
// descriptor keeps the file's inode alive when its name is replaced.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  static Result<ReadOnlyFile> open(const std::string& path);
  const std::string& path() const { return path_; }
  // Reads exactly dst.size() bytes at `offset`; a file that ends first (cut
  // short since it was opened) or a read error fails with a text that names
  // the file.
  Result<void> read_at(uint64_t offset, std::span<unsigned char> dst) const;
  // Whether `path` names this very file (the same inode) now.
  bool same_file_as(const std::string& path) const;
  // Drops the file's pages from the page cache (the benchmarks' cold reads).
  void drop_cache() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Text of errno for messages.
std::string errno_text(int err);

}  // namespace talvek
