// One token through one MoE layer: 128 experts of hidden 2048 and inter 768,
// top-8 chosen at random per token so the weights come from DRAM, INT4 and
// INT8, group 128. Parallel mode on the pool and serial mode on one thread,
// each paired with a DRAM probe of the same thread count.
//
// With --model DIR it instead times the layer forward of a real model loaded
// from its caches (for comparison with the Python direct path).
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "bench_common.hpp"
#include "compute/moe_forward.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/pool.hpp"

using namespace talvek;

namespace {

WeightStore synthetic_store(unsigned bits, uint64_t experts, uint64_t hidden, uint64_t inter, uint64_t gs) {
  WeightStore st;
  st.config.hidden_size = hidden;
  st.config.moe_intermediate_size = inter;
  st.config.n_routed_experts = experts;
  st.config.num_experts_per_tok = 8;
  st.group_size = gs;
  std::mt19937 rng(1);
  ExpertLayer layer;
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
  st.experts_cpu.push_back(std::move(layer));
  return st;
}

uint64_t expert_bytes(const UnifiedExpertWeights& e) {
  return e.w13_packed.size() * 4 + e.w13_scales.size() * 2 + e.w2_packed.size() * 4 + e.w2_scales.size() * 2;
}

int model_mode(const std::string& dir, int tokens) {
  auto st = WeightStore::load_from_hf(dir, 128, std::nullopt, std::nullopt, 4, 4);
  if (!st) {
    std::printf("load failed: %s\n", st.error().c_str());
    return 1;
  }
  const auto& c = st->config;
  std::vector<ExpertScratch> pool;
  for (uint64_t i = 0; i < c.num_experts_per_tok; ++i)
    pool.push_back(ExpertScratch::create(c.hidden_size, c.moe_intermediate_size, st->group_size));
  auto main = ExpertScratch::create(c.hidden_size, c.moe_intermediate_size, st->group_size);
  std::optional<ExpertScratch> shared;
  if (c.n_shared_experts)
    shared = ExpertScratch::create(c.hidden_size, c.n_shared_experts * c.moe_intermediate_size, st->group_size);
  std::vector<uint16_t> x(c.hidden_size, f32_to_bf16(0.5f));
  std::vector<uint64_t> ids;
  std::vector<float> w;
  for (uint64_t i = 0; i < c.num_experts_per_tok; ++i) {
    ids.push_back(i % c.n_routed_experts);
    w.push_back(1.0f / static_cast<float>(c.num_experts_per_tok));
  }
  std::vector<float> out(c.hidden_size);
  for (int warm = 0; warm < 20; ++warm)
    moe_forward_unified(*st, 0, x, ids, w, out, main, pool, shared ? &*shared : nullptr, true, nullptr);
  const double t0 = bench::now();
  for (int t = 0; t < tokens; ++t)
    moe_forward_unified(*st, 0, x, ids, w, out, main, pool, shared ? &*shared : nullptr, true, nullptr);
  std::printf("layer forward in C++ (experts 0..%llu, top-%llu): %.2f us per call\n",
              static_cast<unsigned long long>(ids.size() - 1), static_cast<unsigned long long>(ids.size()),
              (bench::now() - t0) / tokens * 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opt{7};
  int tokens = 200;
  std::string model;
  for (int i = 1; i < argc; ++i) {
    if (opt.take(i, argc, argv)) continue;
    if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc) tokens = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--model") && i + 1 < argc) model = argv[++i];
  }
  const int pairs = opt.pairs;
  if (!has_avx2_fma()) {
    std::puts("AVX2 + FMA required");
    return 1;
  }
  pool::ensure_init();
  if (!model.empty()) return model_mode(model, tokens);
  const unsigned threads = static_cast<unsigned>(pool::num_threads());
  bench::DramProbe probe;
  const uint64_t E = 128, H = 2048, I = 768, gs = 128, K = 8;
  std::printf("MoE layer: %llu experts, hidden %llu, inter %llu, top-%llu, group %llu; pool threads %u; %d tokens x %d pairs\n",
              static_cast<unsigned long long>(E), static_cast<unsigned long long>(H), static_cast<unsigned long long>(I),
              static_cast<unsigned long long>(K), static_cast<unsigned long long>(gs), threads, tokens, pairs);
  std::printf("%-8s %-4s %-9s %12s %10s %10s %7s\n", "isa", "bits", "mode", "us/token", "GB/s", "DRAM GB/s", "ratio");
  for (SimdLevel lvl : {SimdLevel::Avx2, SimdLevel::Avx512, SimdLevel::Avx512Vnni}) {
    if (static_cast<int>(detected_simd_level()) < static_cast<int>(lvl)) continue;
    if (!opt.wants_isa(simd_level_name(lvl))) continue;
    set_simd_level_cap(lvl);
    for (unsigned bits : {4u, 8u}) {
      if (!opt.wants_bits(bits)) continue;
      const WeightStore st = synthetic_store(bits, E, H, I, gs);
      const uint64_t per_expert = expert_bytes(st.experts_cpu[0][0]);
      std::vector<ExpertScratch> pool;
      for (uint64_t i = 0; i < K; ++i) pool.push_back(ExpertScratch::create(H, I, gs));
      auto main = ExpertScratch::create(H, I, gs);
      std::vector<uint16_t> x(H);
      std::mt19937 rng(5);
      for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
      std::vector<float> out(H), w(K, 0.125f);
      for (bool parallel : {true, false}) {
        std::vector<double> us, gbps, dram, ratio;
        for (int p = 0; p < pairs; ++p) {
          // Token choices drawn before timing: 8 distinct experts per token.
          std::vector<std::vector<uint64_t>> choice(tokens);
          for (auto& c : choice) {
            std::set<uint64_t> s;
            while (s.size() < K) s.insert(rng() % E);
            c.assign(s.begin(), s.end());
            std::shuffle(c.begin(), c.end(), rng);
          }
          const double bw = probe.measure(parallel ? threads : 1);
          const double t0 = bench::now();
          for (int t = 0; t < tokens; ++t)
            moe_forward_unified(st, 0, x, choice[t], w, out, main, pool, nullptr, parallel, nullptr);
          const double dt = bench::now() - t0;
          const double g = static_cast<double>(per_expert * K * tokens) / dt / 1e9;
          us.push_back(dt / tokens * 1e6);
          gbps.push_back(g);
          dram.push_back(bw);
          ratio.push_back(g / bw);
        }
        std::printf("%-8s %-4u %-9s %12.1f %10.1f %10.1f %7.2f\n", simd_level_name(lvl), bits,
                    parallel ? "parallel" : "serial", bench::median(us), bench::median(gbps), bench::median(dram),
                    bench::median(ratio));
      }
    }
  }
  return 0;
}
