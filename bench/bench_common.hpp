// Timing, options and the read-bandwidth probes shared by the C++ benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <random>

#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "platform/read_probe.hpp"
#include "weights/expert_layer.hpp"
#include "weights/store.hpp"

namespace bench {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The median and range of v through a format of three doubles ("-" for none).
inline std::string spread(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, median(v), *lo, *hi);
  return buf;
}

// "a,b,,c" -> {"a", "b", "c"}.
inline std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t comma = s.find(',', start);
    const std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Options every C++ benchmark takes: --pairs N, --isa NAME and --bits N to
// run one path only. take() consumes argv[i] (and its value) if it is one.
struct Options {
  int pairs;
  const char* isa = nullptr;
  unsigned bits = 0;

  bool take(int& i, int argc, char** argv) {
    if (i + 1 >= argc) return false;
    if (!std::strcmp(argv[i], "--pairs")) pairs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--isa")) isa = argv[++i];
    else if (!std::strcmp(argv[i], "--bits")) bits = static_cast<unsigned>(std::atoi(argv[++i]));
    else return false;
    return true;
  }
  bool wants_isa(const char* name) const { return isa == nullptr || !std::strcmp(isa, name); }
  bool wants_bits(unsigned b) const { return bits == 0 || bits == b; }
};

// The vector levels of this processor up to `top` that --isa selects (all of
// them when it is not given), least capable first.
// A level above `top` selects `top` (the one-token kernels have no AMX level).
inline std::vector<talvek::Isa> levels(const Options& opt, talvek::Isa top = talvek::Isa::Avx512Vnni) {
  using talvek::Isa;
  std::optional<Isa> wanted;
  if (opt.isa != nullptr) {
    wanted = talvek::isa_from_name(opt.isa);
    if (!wanted) return {};
    if (talvek::isa_index(*wanted) > talvek::isa_index(top)) wanted = top;
  }
  std::vector<Isa> out;
  for (auto it = std::rbegin(talvek::kIsaFallback); it != std::rend(talvek::kIsaFallback); ++it) {
    const Isa isa = *it;
    if (isa == Isa::Scalar || talvek::isa_index(isa) > talvek::isa_index(top) || !talvek::isa_detected(isa)) continue;
    if (!wanted || *wanted == isa) out.push_back(isa);
  }
  return out;
}

// The read-bandwidth probe at each thread count, made on first use (its
// threads then wait parked between measurements).
class Probes {
 public:
  double measure(unsigned threads) {
    auto& p = probes_[threads];
    if (!p) p = std::make_unique<talvek::ReadProbe>(threads);
    return p->measure(3);
  }

 private:
  std::map<unsigned, std::unique_ptr<talvek::ReadProbe>> probes_;
};

// Stored bytes of an expert (the rates count these, whatever the form in
// memory).
inline uint64_t expert_bytes(const talvek::Expert& e) { return talvek::stored_bytes(e); }

// `experts` random CPU-layout records (all scales 1e-3).
inline talvek::RecordLayer synthetic_records(unsigned bits, uint64_t experts, uint64_t hidden, uint64_t inter,
                                             uint64_t gs, std::mt19937& rng) {
  using namespace talvek;
  RecordLayer layer;
  for (uint64_t e = 0; e < experts; ++e) {
    UnifiedExpertWeights u;
    u.w13_packed.resize(counts::w13_packed(hidden, inter, bits));
    u.w2_packed.resize(counts::w2_packed(hidden, inter, bits));
    u.w13_scales.resize(counts::w13_scales(hidden, inter, gs));
    u.w2_scales.resize(counts::w2_scales(hidden, inter, gs));
    for (auto& w : u.w13_packed) w = rng();
    for (auto& w : u.w2_packed) w = rng();
    for (auto& s : u.w13_scales) s = f32_to_bf16(1e-3f);
    for (auto& s : u.w2_scales) s = f32_to_bf16(1e-3f);
    u.hidden_size = hidden;
    u.intermediate_size = inter;
    u.group_size = gs;
    u.num_bits = u.w2_bits = static_cast<uint8_t>(bits);
    layer.push_back(std::move(u));
  }
  return layer;
}

// A store of `layers` layers of such experts, packed.
inline talvek::WeightStore synthetic_store(unsigned bits, uint64_t layers, uint64_t experts, uint64_t hidden,
                                           uint64_t inter, uint64_t gs, uint64_t topk) {
  using namespace talvek;
  WeightStore st;
  st.config.hidden_size = hidden;
  st.config.moe_intermediate_size = inter;
  st.config.n_routed_experts = experts;
  st.config.num_experts_per_tok = topk;
  st.group_size = gs;
  std::mt19937 rng(1);
  for (uint64_t l = 0; l < layers; ++l) {
    const RecordLayer layer = synthetic_records(bits, experts, hidden, inter, gs, rng);
    st.experts_cpu.push_back(
        pack_layer(layer.size(), [&](std::size_t e) { return stored_expert(layer[e]); }, std::nullopt));
  }
  return st;
}

}  // namespace bench
