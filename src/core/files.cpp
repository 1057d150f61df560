/*
 * Reads a small file whole, but only after fstat on the open descriptor shows a regular file
 * within the byte bound; the Fd wrapper closes the descriptor on every return. The read loop grows
 * the buffer past the stat size, so a file that grows while being read is still stopped at the
 * bound.
 */
#include "core/files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/mmap.hpp"

namespace talvek {

namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// Closes the descriptor on every early return; a failed open leaves -1, which is not closed.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_small_file(const std::string& path, uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return failf("{}: {}", path, errno_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failf("{}: {}", path, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file ({})", path, file_kind(st.st_mode));
  const auto too_big = [&](uint64_t n) {
    return failf("{} holds {} bytes or more, more than the {} such a file may have", path, n, max_bytes);
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_big(static_cast<uint64_t>(st.st_size));
  // Starts at the size stat reports; a file that reports zero bytes is still read through the
  // growth below.
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (out.size() > max_bytes) return too_big(out.size());
      // Doubles the buffer, at least to 4096 bytes and at most to max_bytes + 1; filling that last
      // size means more than max_bytes were read, and the next pass reports it.
      out.resize(std::min<uint64_t>(max_bytes + 1, std::max<uint64_t>(2 * out.size(), 4096)));
    }
    const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("{}: {}", path, errno_text(errno));
    }
    // A read of zero bytes is end of file.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace talvek
