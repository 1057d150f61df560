// What differs between processors in how the kernels read memory: how far
// ahead of its loads, in its own reading order, each sweep requests lines
// (bytes; 0: no software requests, the hardware prefetchers alone). One row
// per processor model lives in platform/stream_tuning (measured, with a
// default row), and `talvek tune` may measure and save a row for the machine
// it runs on. Results never depend on these values, only speed.
#pragma once

#include <cstdint>

namespace talvek {

// The CPU layout's tiles are read as one ascending run per thread, which
// every processor's hardware prefetchers follow: software requests only cost
// there (AMD EPYC family 25 model 17, one-token layer forward, requests 4 KiB
// ahead against none, alternated: INT4 0.78 / 0.94 of the read probe on one
// thread, 0.93 / 0.95 on two; INT8 0.89 / 0.94, 0.96 / 0.94).
struct StreamParams {
  uint32_t matmul_ahead = 0;     // the CPU layout's tiles, one-token and batched
  uint32_t gguf_ahead = 8192;    // the GGUF row groups
  uint32_t amx_ahead = 8192;     // the AMX sweep
  bool operator==(const StreamParams&) const = default;
};

// The values in effect (the default row until a load installs another).
StreamParams stream_params();
void set_stream_params(const StreamParams& params);

}  // namespace talvek
