// Any byte string as a shard: open it, then look up, view and advise every
// tensor its header names. Nothing may read outside the mapping.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "formats/safetensors.hpp"

// Writes the input into an anonymous memory file and opens it through its /proc/self/fd path as a
// shard; a failed open only formats the error. After a successful open, each header entry is read
// byte by byte, and 16- or 32-bit dtypes are also read as typed slices, then prefetched and
// evicted, before the whole page cache is evicted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("shard", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t off = 0;
  // Writes can be partial, so this loops; a zero or failed write stops early and leaves a
  // truncated shard.
  while (off < size) {
    const ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto st = talvek::MmapSafetensors::open(path);
  // Closed straight after open, so all later access goes through what open kept, not the
  // descriptor.
  close(fd);
  if (!st) {
    (void)st.error().to_string();
    return 0;
  }
  unsigned sum = 0;
  for (const auto& [name, info] : st->tensors()) {
    auto bytes = st->tensor_data(name);
    if (bytes) {
      for (unsigned char b : *bytes) sum += b;
      if (info.dtype == talvek::Dtype::BF16 || info.dtype == talvek::Dtype::F16 || info.dtype == talvek::Dtype::I16) {
        auto v = st->tensor_as_slice<uint16_t>(name);
        if (v)
          for (uint16_t x : v->data) sum += x;
      } else if (info.dtype == talvek::Dtype::I32 || info.dtype == talvek::Dtype::F32) {
        auto v = st->tensor_as_slice<uint32_t>(name);
        if (v)
          for (uint32_t x : v->data) sum += x;
      }
    }
    st->prefetch_tensor(name);
    st->evict_tensor(name);
  }
  st->evict_page_cache();
  // Masking with zero always returns 0, while the sum still feeds the result.
  return static_cast<int>(sum & 0);
}
