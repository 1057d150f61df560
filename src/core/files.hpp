// Small files read whole (config.json, the safetensors index, cache
// sidecars): only a regular file, and only up to a bound, so that a device
// (/dev/zero) cannot fill memory and a FIFO cannot stall a load.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.hpp"

namespace talvek {

// config.json and the like: a few kilobytes in practice.
inline constexpr uint64_t kMaxSmallFileBytes = uint64_t{16} << 20;
// model.safetensors.index.json names every tensor of a model: tens of MB for
// the largest checkpoints.
inline constexpr uint64_t kMaxIndexFileBytes = uint64_t{256} << 20;

// The bytes of `path`. Fails with the system's text when it cannot be
// opened, "not a regular file (a FIFO)" and the like for anything but a
// regular file (opened without blocking), and "{} bytes, more than {}" when
// it holds more than `max_bytes` (checked again while reading, for a file
// that grows).
Result<std::string> read_small_file(const std::string& path, uint64_t max_bytes = kMaxSmallFileBytes);

}  // namespace talvek
