// What differs between processors in how the kernels read memory: how far
// ahead of its loads, in its own reading order, each sweep requests lines
// (bytes; 0: no software requests, the hardware prefetchers alone). One row
// per processor model lives in platform/stream_tuning (measured, with a
// default row), and `talvek tune` may measure and save a row for the machine
// it runs on. Results never depend on these values, only speed.
#pragma once

#include <cstdint>

namespace talvek {

struct StreamParams {
  uint32_t matmul_ahead = 8192;  // the CPU-layout sweeps, one-token and batched
  uint32_t gguf_ahead = 8192;    // the GGUF row groups
  uint32_t amx_ahead = 8192;     // the AMX sweep
  bool operator==(const StreamParams&) const = default;
};

// The values in effect (the default row until a load installs another).
StreamParams stream_params();
void set_stream_params(const StreamParams& params);

}  // namespace talvek
