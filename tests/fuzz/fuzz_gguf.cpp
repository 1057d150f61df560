// Any byte string as a GGUF file: open it, then take every tensor's bytes and
// decode them (within a bounded size), and fingerprint the file. Nothing may
// read outside the mapping.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "formats/ggml_blocks.hpp"
#include "formats/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("gguf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto f = talvek::GgufFile::open(path);
  close(fd);
  if (!f) return 0;
  float sum = 0.0f;
  for (const auto& [name, info] : f->tensors) {
    auto bytes = f->tensor_data(info);
    if (!bytes) continue;
    // Decode what the bytes hold, and a length rule failure past them.
    for (uint64_t n : {info.n_elements, info.n_elements + 256}) {
      if (n > (1u << 16)) continue;
      auto v = talvek::dequantize_raw_data(info.ggml_type, *bytes, n);
      if (v)
        for (float x : *v) sum += x;
    }
  }
  (void)f->fingerprint(0);
  volatile float sink = sum;  // keeps the decoding from being optimised away
  (void)sink;
  return 0;
}
