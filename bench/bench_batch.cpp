// Batches of T tokens through one MoE layer: the batched forward (each
// distinct expert read once per call) beside the per-token loop it replaces,
// in the same run. 128 experts of hidden 2048 and inter 768, top-8, group
// 128, experts drawn at random for every token, INT4 and INT8, on the pool;
// the layer is repeated so that at least 1 GiB of distinct experts is cycled
// through, call by call.
//
// Per T: us per call and per token of both paths, the distinct experts a call
// streams, their bytes per second against the read-bandwidth probe (paired,
// median of the per-pair ratios), the same ratio for the loop (k experts per
// token; shows how far a disturbed run moved the baseline of the speedup) and
// the multiply-adds per second.
//
// Options: --pairs N, --bits 4|8, --isa NAME, --tokens T1,T2,...
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "compute/moe_batched.hpp"
#include "compute/moe_forward.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"

using namespace talvek;

namespace {

constexpr uint64_t E = 128, H = 2048, I = 768, gs = 128, K = 8;

struct Call {
  uint64_t layer;
  std::vector<int32_t> ids;  // T x K
  uint64_t distinct = 0;
};

std::vector<Call> draw_calls(std::size_t n, std::size_t tokens, uint64_t layers, std::mt19937& rng) {
  std::vector<Call> calls(n);
  for (std::size_t c = 0; c < n; ++c) {
    calls[c].layer = c % layers;
    std::vector<bool> used(E, false);
    for (std::size_t t = 0; t < tokens; ++t) {
      std::set<uint64_t> s;
      while (s.size() < K) s.insert(rng() % E);
      std::vector<uint64_t> ids(s.begin(), s.end());
      std::shuffle(ids.begin(), ids.end(), rng);
      for (uint64_t id : ids) {
        calls[c].ids.push_back(static_cast<int32_t>(id));
        if (!used[id]) ++calls[c].distinct;
        used[id] = true;
      }
    }
  }
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opt{5};
  std::vector<std::size_t> token_counts = {1, 2, 4, 8, 16, 64, 256, 512};
  for (int i = 1; i < argc; ++i) {
    if (opt.take(i, argc, argv)) continue;
    if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc) {
      token_counts.clear();
      for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ",")) token_counts.push_back(std::atoi(t));
    }
  }
  if (!isa_detected(Isa::Avx2)) {
    std::puts("AVX2 + FMA required");
    return 1;
  }
  pool::ensure_init();
  if (opt.isa != nullptr) {
    const auto isa = isa_from_name(opt.isa);
    if (!isa) {
      std::printf("unknown --isa %s\n", opt.isa);
      return 1;
    }
    set_isa_cap(*isa);
  }
  const unsigned threads = static_cast<unsigned>(pool::num_threads());
  bench::Probes probes;
  const double macs_per_token = static_cast<double>(K * (2 * I * H + H * I));
  std::printf("Batched layer forward vs the per-token loop: %llu experts, hidden %llu, inter %llu, top-%llu, group %llu, "
              "%s, %u threads, %d pairs\n",
              static_cast<unsigned long long>(E), static_cast<unsigned long long>(H),
              static_cast<unsigned long long>(I), static_cast<unsigned long long>(K),
              static_cast<unsigned long long>(gs), isa_name(active_isa()), threads, opt.pairs);
  for (unsigned bits : {4u, 8u}) {
    if (!opt.wants_bits(bits)) continue;
    const uint64_t layer_bytes = E * bench::expert_bytes(bench::synthetic_store(bits, 1, 1, H, I, gs, K).experts_cpu[0][0]);
    const uint64_t layers = std::max<uint64_t>(2, ((uint64_t{1} << 30) + layer_bytes - 1) / layer_bytes);
    const WeightStore st = bench::synthetic_store(bits, layers, E, H, I, gs, K);
    const uint64_t per_expert = bench::expert_bytes(st.experts_cpu[0][0]);
    std::printf("\nINT%u: %llu copies of the layer, %.2f GB of experts\n", bits, static_cast<unsigned long long>(layers),
                static_cast<double>(layers * layer_bytes) / 1e9);
    std::printf("%5s %6s %9s %12s %10s %10s %8s %8s %8s %7s %7s %8s\n", "T", "calls", "distinct", "batch us",
                "us/token", "loop us/tk", "speedup", "GB/s", "probe", "ratio", "loop", "GMAC/s");
    auto main_s = ExpertScratch::create(H, I, gs);
    std::vector<ExpertScratch> pool_s;
    for (uint64_t i = 0; i < K; ++i) pool_s.push_back(ExpertScratch::create(H, I, gs));
    BatchScratch bs;
    std::mt19937 rng(3);
    for (std::size_t T : token_counts) {
      std::vector<uint16_t> x(T * H);
      for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
      std::vector<float> w(T * K, 0.125f), out(T * H), one(H);
      const std::size_t n_calls = std::max<std::size_t>(2, std::min<std::size_t>(400, 800 / T));
      std::vector<double> batch_us, loop_us, ratio, loop_ratio, gbps, probe_bw, distinct;
      const auto batched = [&](const Call& c) {
        moe_forward_batched(st, c.layer, T, K, x, c.ids, w, out, bs, false, true, nullptr);
      };
      const auto loop = [&](const Call& c) {
        for (std::size_t t = 0; t < T; ++t) {
          std::vector<uint64_t> ids(c.ids.begin() + t * K, c.ids.begin() + (t + 1) * K);
          moe_forward_unified(st, c.layer, std::span<const uint16_t>(x.data() + t * H, H), ids,
                              std::span<const float>(w.data() + t * K, K), one, main_s, pool_s, nullptr, true, nullptr);
        }
      };
      batched(draw_calls(1, T, layers, rng)[0]);  // grows the scratch
      for (int p = 0; p < opt.pairs; ++p) {
        const auto calls = draw_calls(n_calls, T, layers, rng);
        const double bw = probes.measure(threads);
        double t0 = bench::now();
        for (const auto& c : calls) batched(c);
        const double tb = (bench::now() - t0) / static_cast<double>(n_calls);
        t0 = bench::now();
        for (const auto& c : calls) loop(c);
        const double tl = (bench::now() - t0) / static_cast<double>(n_calls);
        double d = 0;
        for (const auto& c : calls) d += static_cast<double>(c.distinct);
        d /= static_cast<double>(n_calls);
        const double g = d * static_cast<double>(per_expert) / tb / 1e9;
        batch_us.push_back(tb * 1e6);
        loop_us.push_back(tl * 1e6);
        gbps.push_back(g);
        probe_bw.push_back(bw);
        ratio.push_back(g / bw);
        loop_ratio.push_back(static_cast<double>(T * K * per_expert) / tl / 1e9 / bw);
        distinct.push_back(d);
      }
      const double bu = bench::median(batch_us), lu = bench::median(loop_us);
      std::printf("%5zu %6zu %9.1f %12.1f %10.1f %10.1f %7.2fx %8.1f %8.1f %7.3f %7.3f %8.1f\n", T, n_calls,
                  bench::median(distinct), bu, bu / static_cast<double>(T), lu / static_cast<double>(T), lu / bu,
                  bench::median(gbps), bench::median(probe_bw), bench::median(ratio), bench::median(loop_ratio),
                  macs_per_token * static_cast<double>(T) / (bu * 1e-6) / 1e9);
      std::fflush(stdout);
    }
  }
  return 0;
}
