// Packing a layer's experts into the store: each expert's stored matrices
// (a cache record in the CPU layout, or a GGUF file's blocks) repacked into
// the form its kernels read, all experts of the layer in one block of memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "core/records.hpp"
#include "kernels/ggml_types.hpp"
#include "kernels/weight_forms.hpp"
#include "weights/store.hpp"

namespace talvek {

// The stored matrices of one expert: w13 (k = hidden, n = 2 x intermediate)
// and w2 (k = intermediate, n = hidden), each with its form. A GGUF expert's
// gate and up are separate tensors: `up` then holds up's rows, which follow
// gate's (w13.codes) in w13.
struct StoredExpert {
  const FormatRow* w13_form = nullptr;
  StoredMatrix w13;
  std::span<const uint8_t> up;
  const FormatRow* w2_form = nullptr;
  StoredMatrix w2;
  uint64_t hidden_size = 0, intermediate_size = 0;
};

// A cache record in the CPU layout (its widths are its own).
StoredExpert stored_expert(const UnifiedExpertWeights& record);
// A GGUF expert's blocks: gate and up of `gate_up` (inter rows of hidden
// values each), down of `down` (hidden rows of inter values); nothing for a
// type without a native form.
std::optional<StoredExpert> stored_gguf_expert(GgmlType gate_up, std::span<const uint8_t> gate,
                                               std::span<const uint8_t> up, GgmlType down,
                                               std::span<const uint8_t> down_data, uint64_t hidden, uint64_t inter);

// Packs experts [0, count) (expert(e) gives each one's stored matrices) and
// the shared one into a layer: sizes first, one block of memory, then the
// experts repacked in parallel over the pool. The stored matrices are only
// read.
ExpertLayer pack_layer(std::size_t count, const std::function<StoredExpert(std::size_t)>& expert,
                       const std::optional<StoredExpert>& shared);

// The layers of records (a cache build's hand-over, the fidelity report's
// forms, tests) packed.
std::vector<ExpertLayer> pack_layers(const LoadedExperts& records);

// Bytes of the stored form of an expert's matrices (what the caches and
// GGUF files hold; the rate of a forward counts these).
uint64_t stored_bytes(const Expert& e);

// The stored form of a packed expert, as a record (for the CPU layout's
// forms; tests and the reports compare it with the cache).
UnifiedExpertWeights unpack_record(const Expert& e);

}  // namespace talvek
