/*
 * Runs the one-token layer forward over synthetic random experts, once for each candidate stream
 * distance. Each run is timed against a read-bandwidth probe taken just before it. Three forms are
 * built (INT4 and INT8 CPU-layout, plus Q4_K GGUF), each with its own scratch. Rounds cycle every
 * form through every distance until both the round minimum and the time budget are met. Median
 * ratios then decide the CPU-layout and GGUF distances, and the starting stream parameters are
 * restored at the end.
 */
#include "engine/tune.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <random>

#include "compute/layer_forward.hpp"
#include "core/bf16.hpp"
#include "core/pool.hpp"
#include "core/timing.hpp"
#include "platform/read_probe.hpp"
#include "platform/stream_tuning.hpp"
#include "weights/expert_layer.hpp"

namespace talvek {

namespace {

// Fixed synthetic layer shape: 128 experts, top-8 routing.
constexpr uint64_t kExperts = 128, kHidden = 2048, kInter = 768, kTopk = 8, kGroup = 128;
constexpr uint32_t kDistances[] = {0, 2048, 4096, 8192, 16384, 32768};

// Layers of random experts (gen(e) makes expert e's stored matrices) of at
// least `bytes` stored bytes.
template <class Gen>
WeightStore random_store(std::size_t bytes, uint64_t per_expert, Gen gen) {
  WeightStore st;
  st.config.hidden_size = kHidden;
  st.config.moe_intermediate_size = kInter;
  st.config.n_routed_experts = kExperts;
  st.config.num_experts_per_tok = kTopk;
  st.group_size = kGroup;
  // Ceiling division, with a floor of one layer. For example, a byte budget equal to 2.5 layers
  // gives 3 layers.
  const uint64_t layers = std::max<uint64_t>(1, (bytes + kExperts * per_expert - 1) / (kExperts * per_expert));
  for (uint64_t l = 0; l < layers; ++l) st.experts_cpu.push_back(gen());
  return st;
}

// CPU-layout experts (scales 1e-3).
WeightStore cpu_store(unsigned bits, std::size_t bytes, std::mt19937& rng) {
  // The per-expert size counts each packed element as 4 bytes, and the scales are not counted.
  const uint64_t per_expert = 4 * (counts::w13_packed(kHidden, kInter, bits) + counts::w2_packed(kHidden, kInter, bits));
  return random_store(bytes, per_expert, [&] {
    RecordLayer records(kExperts);
    for (auto& u : records) {
      u.w13_packed.resize(counts::w13_packed(kHidden, kInter, bits));
      u.w2_packed.resize(counts::w2_packed(kHidden, kInter, bits));
      u.w13_scales.assign(counts::w13_scales(kHidden, kInter, kGroup), f32_to_bf16(1e-3f));
      u.w2_scales.assign(counts::w2_scales(kHidden, kInter, kGroup), f32_to_bf16(1e-3f));
      for (auto& w : u.w13_packed) w = rng();
      for (auto& w : u.w2_packed) w = rng();
      u.hidden_size = kHidden;
      u.intermediate_size = kInter;
      u.group_size = kGroup;
      u.num_bits = u.w2_bits = static_cast<uint8_t>(bits);
    }
    return pack_layer(kExperts, [&](std::size_t e) { return stored_expert(records[e]); }, std::nullopt);
  });
}

// Random Q4_K blocks with finite scales (d and dmin 2^-7).
AVec<uint8_t> q4k_blocks(uint64_t rows, uint64_t cols, std::mt19937& rng) {
  // Each row holds cols / 256 blocks of 144 bytes.
  AVec<uint8_t> v(rows * (cols / 256) * 144);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  // Overwrites the d and dmin fields at the start of every block, so the scales are finite
  // whatever the random bytes hold.
  for (uint64_t off = 0; off < v.size(); off += 144) {
    v[off] = v[off + 2] = 0x00;
    v[off + 1] = v[off + 3] = 0x20;
  }
  return v;
}

WeightStore gguf_store(std::size_t bytes, std::mt19937& rng) {
  // Per-expert size: three matrices of kHidden × kInter elements, at 144 bytes per 256 elements.
  return random_store(bytes, 3 * kHidden * kInter / 256 * 144, [&] {
    std::vector<std::array<AVec<uint8_t>, 3>> blocks(kExperts);
    for (auto& b : blocks) b = {q4k_blocks(kInter, kHidden, rng), q4k_blocks(kInter, kHidden, rng),
                                q4k_blocks(kHidden, kInter, rng)};
    return pack_layer(kExperts, [&](std::size_t e) {
      return *stored_gguf_expert(GgmlType::Q4_K, blocks[e][0], blocks[e][1], GgmlType::Q4_K, blocks[e][2], kHidden,
                                 kInter);
    }, std::nullopt);
  });
}

// One form of the layer forward under test, with its working memory.
struct Form {
  std::string name;
  WeightStore store;
  bool gguf;
  LayerScratch scratch;
  std::vector<std::vector<double>> ratios;  // per candidate

  uint64_t layers() const { return store.experts_cpu.size(); }
  uint64_t bytes(uint64_t l, uint64_t id) const { return stored_bytes(store.experts_cpu[l].experts[id]); }
  void run(uint64_t l, std::span<const uint64_t> ids, std::span<const uint16_t> x, std::span<const float> w,
           std::span<float> out) {
    // Shared experts are off and the pool is used, so only routed-expert streaming is timed.
    token_forward(store, l, x, ids, w, out, scratch, {.with_shared = false, .parallel = true});
  }
};

// Copies base, so only the field for this form's layout differs from the built-in values.
void set_distance(const StreamParams& base, bool gguf, uint32_t ahead) {
  StreamParams p = base;
  (gguf ? p.gguf_ahead : p.matmul_ahead) = ahead;
  set_stream_params(p);
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // Even counts average the two middle values. An empty list gives 0.
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

std::string TuneReport::table() const {
  std::string out = fmt::format("{:<10} {:>9} {:>14} {:>18} {:>5}\n", "form", "ahead B", "ratio median", "range", "runs");
  for (const auto& c : candidates)
    out += fmt::format("{:<10} {:>9} {:>14.3f}   [{:.3f}, {:.3f}] {:>5}\n", c.form, c.ahead, c.median_ratio, c.low,
                       c.high, c.runs);
  out += fmt::format("built-in row: matmul_ahead {} B, gguf_ahead {} B, amx_ahead {} B\n", builtin.matmul_ahead,
                     builtin.gguf_ahead, builtin.amx_ahead);
  out += fmt::format("found row:    matmul_ahead {} B, gguf_ahead {} B, amx_ahead {} B\n", found.matmul_ahead,
                     found.gguf_ahead, found.amx_ahead);
  out += fmt::format("({} threads, {} rounds, {:.0f} s)\n", threads, rounds, seconds);
  return out;
}

TuneReport tune_stream(const TuneOptions& o) {
  const auto t0 = Clock::now();
  const StreamParams before = stream_params();
  TuneReport report;
  report.builtin = builtin_stream_params(cpu_identity());
  report.threads = static_cast<unsigned>(pool::num_threads());
  // A fixed seed, so the weights, activation and id sequences repeat from one run to the next.
  std::mt19937 rng(11);
  std::vector<Form> forms;
  for (unsigned bits : {4u, 8u}) forms.push_back({fmt::format("INT{}", bits), cpu_store(bits, o.bytes, rng), false, {}, {}});
  forms.push_back({"GGUF Q4_K", gguf_store(o.bytes, rng), true, {}, {}});
  for (auto& f : forms) f.scratch = LayerScratch::create(f.store, false);
  for (auto& f : forms) f.ratios.assign(std::size(kDistances), {});

  // The probe streams twice the experts of a form (2 GiB for the full run).
  ReadProbe probe(report.threads, std::clamp<std::size_t>(2 * o.bytes, std::size_t{256} << 20, std::size_t{2} << 30));
  std::vector<uint16_t> x(kHidden);
  for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
  std::vector<float> w(kTopk, 1.0f / kTopk), out(kHidden);
  std::vector<std::vector<uint64_t>> ids(static_cast<std::size_t>(o.tokens), std::vector<uint64_t>(kTopk));
  // One round covers every form at every distance. Each pass draws fresh ids, totals their stored
  // bytes, measures the probe, times the forward, and records the ratio of achieved bandwidth to
  // probe bandwidth.
  const auto round = [&] {
    for (auto& f : forms)
      for (std::size_t c = 0; c < std::size(kDistances); ++c) {
        set_distance(report.builtin, f.gguf, kDistances[c]);
        uint64_t bytes = 0;
        for (int t = 0; t < o.tokens; ++t) {
          auto& row = ids[static_cast<std::size_t>(t)];
          for (std::size_t j = 0; j < kTopk; ++j) {
            uint64_t id;
            // Rejection sampling keeps the 8 ids of a token distinct.
            do id = rng() % kExperts;
            while (std::find(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(j), id) != row.begin() + static_cast<std::ptrdiff_t>(j));
            row[j] = id;
            // Token t uses layer t % layers, so consecutive tokens stream different layers.
            bytes += f.bytes(static_cast<uint64_t>(t) % f.layers(), id);
          }
        }
        const double bw = probe.measure(3);
        const auto ts = Clock::now();
        for (int t = 0; t < o.tokens; ++t)
          f.run(static_cast<uint64_t>(t) % f.layers(), ids[static_cast<std::size_t>(t)], x, w, out);
        const double gbps = static_cast<double>(bytes) / secs_since(ts) / 1e9;
        f.ratios[c].push_back(gbps / bw);
      }
  };
  for (auto& f : forms) {  // warm-up: page in every layer once
    // The warm-up steps through the experts in groups of 8, touching all 128 experts in every
    // layer once.
    set_distance(report.builtin, f.gguf, 8192);
    for (uint64_t l = 0; l < f.layers(); ++l)
      for (uint64_t e = 0; e + kTopk <= kExperts; e += kTopk) {
        std::vector<uint64_t> some(kTopk);
        for (uint64_t j = 0; j < kTopk; ++j) some[j] = e + j;
        f.run(l, some, x, w, out);
      }
  }
  // At least one round always runs, so each ratio list is non-empty for the min/max below.
  do {
    round();
    ++report.rounds;
  } while (report.rounds < o.min_rounds || secs_since(t0) < o.seconds);

  report.found = report.builtin;
  for (const auto& f : forms) {
    double base = 0, best = 0;
    uint32_t best_ahead = 0;
    for (std::size_t c = 0; c < std::size(kDistances); ++c) {
      const auto& r = f.ratios[c];
      const double m = median_of(r);
      report.candidates.push_back(
          {f.name, kDistances[c], m, *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()),
           static_cast<int>(r.size())});
      const uint32_t current = f.gguf ? report.builtin.gguf_ahead : report.builtin.matmul_ahead;
      // If the built-in distance is not among the candidates, base stays 0, and any positive best
      // clears the margin.
      if (kDistances[c] == current) base = m;
      if (m > best) {
        best = m;
        best_ahead = kDistances[c];
      }
    }
    // INT4 and INT8 share the CPU-layout distance: INT4's decides, INT8 must not lose by it.
    if (f.name == "INT8") continue;
    // Example: with margin 0.02 and base 0.80, best must exceed 0.816 to replace the built-in
    // value.
    if (best > base * (1.0 + o.margin)) (f.gguf ? report.found.gguf_ahead : report.found.matmul_ahead) = best_ahead;
  }
  // A CPU-layout distance chosen for INT4 stands only if INT8 does not lose by it.
  if (report.found.matmul_ahead != report.builtin.matmul_ahead) {
    const auto at = [&](uint32_t ahead) {
      for (const auto& c : report.candidates)
        if (c.form == "INT8" && c.ahead == ahead) return c.median_ratio;
      return 0.0;
    };
    // Example: if INT8 scores 0.70 at the built-in distance, it must reach 0.686 at the new one,
    // or the built-in value is restored.
    if (at(report.found.matmul_ahead) < at(report.builtin.matmul_ahead) * (1.0 - o.margin))
      report.found.matmul_ahead = report.builtin.matmul_ahead;
  }
  // Restores the stream parameters that were active when tuning started.
  set_stream_params(before);
  report.seconds = secs_since(t0);
  return report;
}

}  // namespace talvek
