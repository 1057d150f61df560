// `talvek tune`: measures the stream parameters (kernels/stream_params.hpp)
// on the machine it runs on. For each candidate request distance it runs the
// one-token layer forward (INT4 and INT8 CPU-layout experts, and native Q4_K
// blocks for the GGUF distance) over in-memory layers larger than the caches,
// every run paired with the read-bandwidth probe of the same thread count,
// the candidates taking turns in every round. A candidate replaces the
// built-in value only where its median ratio to the probe beats the built-in
// one's by more than the noise margin.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kernels/stream_params.hpp"

namespace talvek {

struct TuneOptions {
  double seconds = 45.0;                     // measuring budget (at least `min_rounds` rounds)
  std::size_t bytes = std::size_t{1} << 30;  // experts per form (at least one layer)
  int min_rounds = 3;
  int tokens = 100;                          // token-layers per run
  double margin = 0.02;                      // a win must exceed this fraction
};

struct TuneCandidate {
  std::string form;      // "INT4", "INT8", "GGUF Q4_K"
  uint32_t ahead;        // request distance in bytes (0: none)
  double median_ratio;   // of the runs to the probe
  double low, high;
  int runs;
};

struct TuneReport {
  StreamParams builtin, found;
  unsigned threads = 0;
  int rounds = 0;
  double seconds = 0;
  std::vector<TuneCandidate> candidates;
  std::string table() const;  // the candidates and the two rows, as text
};

// Runs with the pool's threads; leaves the stream parameters as it found them.
TuneReport tune_stream(const TuneOptions& options = {});

}  // namespace talvek
