// One token through one MoE layer of native GGUF experts (raw GGML blocks),
// Q4_K and Q4_0 (all three matrices), against the read-bandwidth probe of the
// same thread count; the CPU layout (INT4, group 128) of the same shape beside
// it. 128 experts of hidden 2048 and inter 768, top-8 drawn at random per
// token, layers enough for at least 1 GiB of blocks, cycled token by token.
// Where the VNNI kernels run, the plain AVX-512 kernels are measured beside
// them ("avx512" rows). The forms take turns within every pair of probe and
// run, so that a swing of the machine's bandwidth reaches them all alike.
//
// Options: --pairs N, --tokens N, --threads both|1|2.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "bench_common.hpp"
#include "compute/gguf_forward.hpp"
#include "compute/moe_forward.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/pool.hpp"

using namespace talvek;

namespace {

constexpr uint64_t E = 128, H = 2048, I = 768, K = 8;

// Random blocks whose f16 scale fields are finite: d (and dmin) 2^-7.
AVec<uint8_t> random_blocks(GgmlType type, uint64_t rows, uint64_t cols, std::mt19937& rng) {
  const uint64_t block = type == GgmlType::Q4_K ? 256 : 32, bytes = type == GgmlType::Q4_K ? 144 : 18;
  AVec<uint8_t> v(rows * (cols / block) * bytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  for (uint64_t off = 0; off < v.size(); off += bytes) {
    v[off] = 0x00;
    v[off + 1] = 0x20;  // f16 2^-7
    if (type == GgmlType::Q4_K) {
      v[off + 2] = 0x00;
      v[off + 3] = 0x20;
    }
  }
  return v;
}

WeightStore gguf_store(GgmlType type, uint64_t layers) {
  WeightStore st;
  st.config.hidden_size = H;
  st.config.moe_intermediate_size = I;
  st.config.n_routed_experts = E;
  st.config.num_experts_per_tok = K;
  std::mt19937 rng(2);
  for (uint64_t l = 0; l < layers; ++l) {
    std::vector<GgufExpertWeights> layer(E);
    for (auto& e : layer) {
      e.gate_data = random_blocks(type, I, H, rng);
      e.up_data = random_blocks(type, I, H, rng);
      e.down_data = random_blocks(type, H, I, rng);
      e.intermediate_size = I;
      e.hidden_size = H;
      e.gate_up_type = e.down_type = type;
    }
    st.experts_gguf.push_back(std::move(layer));
  }
  return st;
}

uint64_t gguf_bytes(const GgufExpertWeights& e) { return e.gate_data.size() + e.up_data.size() + e.down_data.size(); }

struct Figures {
  std::vector<double> us, gbps, probe, ratio;
  void print(const char* what, unsigned threads) const {
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("%-18s %-7u %12.1f %10.1f %10.1f %7.3f  [%.3f, %.3f]\n", what, threads, bench::median(us),
                bench::median(gbps), bench::median(probe), bench::median(ratio), *lo, *hi);
    std::fflush(stdout);
  }
};

// One form of the layer: run(layer, ids) does one token; bytes(layer, id) is
// what an expert reads; level is the instruction-set cap it runs under.
struct Form {
  std::string name;
  unsigned threads;
  uint64_t layers;
  Isa level;
  std::function<void(uint64_t, const std::vector<uint64_t>&)> run;
  std::function<uint64_t(uint64_t, uint64_t)> bytes;
  Figures f;
};

// Every form once per pair, in turn, each run paired with its own probe.
void measure(bench::Probes& probes, int pairs, int tokens, std::vector<Form>& forms) {
  std::mt19937 rng(5);
  const auto draw = [&](const Form& form, int n, std::vector<std::vector<uint64_t>>& ids, uint64_t& total) {
    ids.assign(n, {});
    total = 0;
    for (int t = 0; t < n; ++t) {
      std::set<uint64_t> s;
      while (s.size() < K) s.insert(rng() % E);
      ids[t].assign(s.begin(), s.end());
      std::shuffle(ids[t].begin(), ids[t].end(), rng);
      for (uint64_t id : ids[t]) total += form.bytes(t % form.layers, id);
    }
  };
  std::vector<std::vector<uint64_t>> ids;
  uint64_t total = 0;
  for (auto& form : forms) {  // warm-up
    set_isa_cap(form.level);
    draw(form, 8, ids, total);
    for (int t = 0; t < 8; ++t) form.run(t % form.layers, ids[t]);
  }
  for (int p = 0; p < pairs; ++p) {
    for (auto& form : forms) {
      set_isa_cap(form.level);
      draw(form, tokens, ids, total);
      const double bw = probes.measure(form.threads);
      const double t0 = bench::now();
      for (int t = 0; t < tokens; ++t) form.run(t % form.layers, ids[t]);
      const double dt = bench::now() - t0;
      const double g = static_cast<double>(total) / dt / 1e9;
      form.f.us.push_back(dt / tokens * 1e6);
      form.f.gbps.push_back(g);
      form.f.probe.push_back(bw);
      form.f.ratio.push_back(g / bw);
    }
  }
  clear_isa_cap();
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opt{7};
  int tokens = 300;
  std::string threads_arg = "both";
  for (int i = 1; i < argc; ++i) {
    if (opt.take(i, argc, argv)) continue;
    if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc) tokens = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads_arg = argv[++i];
  }
  if (!isa_detected(Isa::Avx2)) {
    std::puts("AVX2 + FMA required");
    return 1;
  }
  pool::ensure_init();
  std::vector<unsigned> thread_counts;
  if (threads_arg != "1") thread_counts.push_back(static_cast<unsigned>(pool::num_threads()));
  if (threads_arg != "2") thread_counts.push_back(1);
  bench::Probes probes;
  std::vector<uint16_t> x(H);
  std::mt19937 rng(7);
  for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
  std::vector<float> out(H), w(K, 1.0f / K);
  std::printf("MoE layer: %llu experts, hidden %llu, inter %llu, top-%llu; %s; %d token-layers x %d pairs\n",
              static_cast<unsigned long long>(E), static_cast<unsigned long long>(H),
              static_cast<unsigned long long>(I), static_cast<unsigned long long>(K),
              isa_name(active_isa()), tokens, opt.pairs);
  std::printf("%-18s %-7s %12s %10s %10s %7s  %s\n", "form", "threads", "us/tok-lyr", "GB/s", "probe", "ratio",
              "ratio range");
  // Beside the kernels in use, the plain AVX-512 ones where the VNNI kernels run.
  const Isa level = active_isa() == Isa::Amx ? Isa::Avx512Vnni : active_isa();
  std::vector<Isa> levels{level};
  if (level == Isa::Avx512Vnni) levels.push_back(Isa::Avx512);
  std::vector<Form> forms;
  std::vector<std::unique_ptr<WeightStore>> stores;
  std::vector<std::unique_ptr<GgufScratch>> gguf_main;
  std::vector<std::unique_ptr<std::vector<GgufScratch>>> gguf_pools;
  for (GgmlType type : {GgmlType::Q4_K, GgmlType::Q4_0}) {
    const uint64_t per_layer = E * gguf_bytes(gguf_store(type, 1).experts_gguf[0][0]);
    const uint64_t layers = std::max<uint64_t>(4, ((uint64_t{1} << 30) + per_layer - 1) / per_layer);
    const WeightStore& st = *stores.emplace_back(std::make_unique<WeightStore>(gguf_store(type, layers)));
    GgufScratch& main_s = *gguf_main.emplace_back(std::make_unique<GgufScratch>(GgufScratch::create(H, I)));
    auto& pool_s = *gguf_pools.emplace_back(std::make_unique<std::vector<GgufScratch>>());
    for (uint64_t i = 0; i < K; ++i) pool_s.push_back(GgufScratch::create(H, I));
    for (unsigned threads : thread_counts)
      for (Isa lvl : levels)
        forms.push_back(Form{std::string(type == GgmlType::Q4_K ? "native Q4_K" : "native Q4_0") +
                                 (lvl != level ? " avx512" : ""),
                             threads, layers, lvl,
                             [&st, &main_s, &pool_s, &x, &w, &out, threads](uint64_t l, const std::vector<uint64_t>& ids) {
                               moe_forward_gguf(st, l, x, ids, w, out, main_s, pool_s, nullptr, threads > 1, nullptr);
                             },
                             [&st](uint64_t l, uint64_t id) { return gguf_bytes(st.experts_gguf[l][id]); }, {}});
  }
  const uint64_t gs = 128;
  const uint64_t per_layer = E * bench::expert_bytes(bench::synthetic_store(4, 1, 1, H, I, gs, K).experts_cpu[0][0]);
  const uint64_t cpu_layers = std::max<uint64_t>(4, ((uint64_t{1} << 30) + per_layer - 1) / per_layer);
  const WeightStore cpu = bench::synthetic_store(4, cpu_layers, E, H, I, gs, K);
  auto cpu_main = ExpertScratch::create(H, I, gs);
  std::vector<ExpertScratch> cpu_pool;
  for (uint64_t i = 0; i < K; ++i) cpu_pool.push_back(ExpertScratch::create(H, I, gs));
  for (unsigned threads : thread_counts)
    forms.push_back(Form{"CPU layout INT4", threads, cpu_layers, level,
                         [&, threads](uint64_t l, const std::vector<uint64_t>& ids) {
                           moe_forward_unified(cpu, l, x, ids, w, out, cpu_main, cpu_pool, nullptr, threads > 1, nullptr);
                         },
                         [&](uint64_t l, uint64_t id) { return bench::expert_bytes(cpu.experts_cpu[l][id]); }, {}});
  measure(probes, opt.pairs, tokens, forms);
  for (const auto& form : forms) form.f.print(form.name.c_str(), form.threads);
  return 0;
}
