// One token through one MoE layer at a time, against the read-bandwidth probe
// of the same thread count (probe, run, probe, run ...; medians of the
// per-pair ratios). Experts are drawn at random per token and the layers are
// cycled token by token, so every expert comes from DRAM.
//
//   bench_layer                  in-memory store: 128 experts of hidden 2048,
//                                inter 768, top-8, group 128, INT4 and INT8 at
//                                every instruction set, layers enough for
//                                at least 1 GiB of experts
//   bench_layer --model DIR      the loaded-model path: DIR loaded from its
//                                caches (built on first use) by the engine,
//                                one token per forward_moe_direct call
//   bench_layer --model DIR --counting
//                                the same with the engine's expert counting
//                                on and off, alternated token by token: per
//                                pair the mean time per token-layer of each,
//                                and what counting adds
//
// The default mode calls the layer forward directly: no engine, no counts.
//
// Options: --pairs N, --tokens N, --isa NAME, --bits N, --threads both|1|2,
// --ahead B[,B...] (the CPU-layout request distances to compare, alternated
// within each pair; 0: no software requests; default: the built-in row),
// --split (beside each run with whole experts per thread, the same with every
// expert's matrices cut over all the threads, alternated), --no-huge-pages
// (the process asks for no transparent huge pages), --nodes N[,N...] (in-memory
// store only: the parallel runs on a played machine of N nodes, the process's
// CPUs cut into N runs, each node's experts on its team, the settings
// alternated within each pair; then the ratio of each setting's time per token
// to the first's, median and range over the pairs. The memory stays where it
// is: this measures the scheduling, not remote reads).
#include <sys/prctl.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "bench_common.hpp"
#include "compute/layer_forward.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "engine/engine.hpp"
#include "kernels/stream_params.hpp"
#include "platform/numa.hpp"

using namespace talvek;

namespace {

constexpr uint64_t kMinBytes = uint64_t{1} << 30;

// Per token: its layer (cycled) and top-k distinct experts drawn at random.
struct Tokens {
  std::vector<uint64_t> layer;
  std::vector<std::vector<uint64_t>> ids;
  uint64_t bytes = 0;  // expert bytes the tokens read
};

Tokens draw_tokens(const WeightStore& st, int n, uint64_t topk, std::mt19937& rng) {
  Tokens t;
  const uint64_t layers = st.experts_cpu.size(), experts = st.experts_cpu[0].size();
  for (int i = 0; i < n; ++i) {
    const uint64_t l = static_cast<uint64_t>(i) % layers;
    std::set<uint64_t> s;
    while (s.size() < topk) s.insert(rng() % experts);
    std::vector<uint64_t> ids(s.begin(), s.end());
    std::shuffle(ids.begin(), ids.end(), rng);
    for (uint64_t id : ids) t.bytes += bench::expert_bytes(st.experts_cpu[l].experts[id]);
    t.layer.push_back(l);
    t.ids.push_back(std::move(ids));
  }
  return t;
}

struct Figures {
  std::vector<double> us, gbps, probe, ratio;
  void print(const char* isa, unsigned bits, unsigned threads) const {
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("%-22s %-4u %-7u %12.1f %10.1f %10.1f %7.3f  [%.3f, %.3f]\n", isa, bits, threads, bench::median(us),
                bench::median(gbps), bench::median(probe), bench::median(ratio), *lo, *hi);
    std::fflush(stdout);
  }
};

// `pairs` pairs of (probe, run of the tokens) per variant, the variants taking
// turns within each pair (prepare(v) installs variant v), in reverse order
// every other pair; run(t) does token t.
std::vector<Figures> measure(bench::Probes& probes, unsigned threads, int pairs, const WeightStore& st, int tokens,
                             uint64_t topk, std::size_t variants, const std::function<void(std::size_t)>& prepare,
                             const std::function<void(const Tokens&, int)>& run) {
  std::mt19937 rng(5);
  std::vector<Figures> f(variants);
  {
    const Tokens warm = draw_tokens(st, 8, topk, rng);
    for (int t = 0; t < 8; ++t) run(warm, t);
  }
  for (int p = 0; p < pairs; ++p) {
    for (std::size_t i = 0; i < variants; ++i) {
      // Every other pair runs the variants in reverse, so that none always
      // runs first.
      const std::size_t v = p % 2 == 0 ? i : variants - 1 - i;
      prepare(v);
      const Tokens tok = draw_tokens(st, tokens, topk, rng);
      const double bw = probes.measure(threads);
      const double t0 = bench::now();
      for (int t = 0; t < tokens; ++t) run(tok, t);
      const double dt = bench::now() - t0;
      const double g = static_cast<double>(tok.bytes) / dt / 1e9;
      f[v].us.push_back(dt / tokens * 1e6);
      f[v].gbps.push_back(g);
      f[v].probe.push_back(bw);
      f[v].ratio.push_back(g / bw);
    }
  }
  return f;
}

Figures measure(bench::Probes& probes, unsigned threads, int pairs, const WeightStore& st, int tokens, uint64_t topk,
                const std::function<void(const Tokens&, int)>& run) {
  return measure(probes, threads, pairs, st, tokens, topk, 1, [](std::size_t) {}, run)[0];
}

// The teams of a played machine of `nodes` nodes: the process's CPUs cut
// into that many contiguous runs (none when nodes < 2 or CPUs are too few).
std::optional<numa::NodeTeams> played_teams(std::size_t nodes) {
  if (nodes < 2) return std::nullopt;
  const std::vector<uint64_t> cpus = numa::allowed_cpus();
  numa::NumaTopology topo;
  topo.num_nodes = nodes;
  topo.node_cpus.resize(nodes);
  topo.node_free_bytes.assign(nodes, 0);
  for (std::size_t i = 0; i < cpus.size(); ++i) topo.node_cpus[i * nodes / cpus.size()].push_back(cpus[i]);
  return numa::NodeTeams::create(topo, cpus);
}

void print_header() {
  std::printf("%-22s %-4s %-7s %12s %10s %10s %7s  %s\n", "isa", "bits", "threads", "us/tok-lyr", "GB/s", "probe",
              "ratio", "ratio range");
}

int synthetic_mode(const bench::Options& opt, int tokens, const std::vector<unsigned>& thread_counts,
                   const std::vector<uint32_t>& aheads, bool split, const std::vector<std::size_t>& node_counts) {
  const uint64_t E = 128, H = 2048, I = 768, gs = 128, K = 8;
  bench::Probes probes;
  std::printf("In-memory layers: %llu experts, hidden %llu, inter %llu, top-%llu, group %llu; %d token-layers x %d "
              "pairs\n",
              static_cast<unsigned long long>(E), static_cast<unsigned long long>(H),
              static_cast<unsigned long long>(I), static_cast<unsigned long long>(K),
              static_cast<unsigned long long>(gs), tokens, opt.pairs);
  print_header();
  for (unsigned bits : {4u, 8u}) {
    if (!opt.wants_bits(bits)) continue;
    const uint64_t layer_bytes =
        E * bench::expert_bytes(bench::synthetic_store(bits, 1, 1, H, I, gs, K).experts_cpu[0].experts[0]);
    const uint64_t layers = std::max<uint64_t>(4, (kMinBytes + layer_bytes - 1) / layer_bytes);
    const WeightStore st = bench::synthetic_store(bits, layers, E, H, I, gs, K);
    LayerScratch scratch = LayerScratch::create(st, false);
    // Per node count asked for: its map and teams (none for one node).
    std::vector<numa::NumaExpertMap> maps;
    std::vector<std::optional<numa::NodeTeams>> teams;
    for (std::size_t n : node_counts) {
      maps.push_back(numa::NumaExpertMap::create(layers, E, std::max<std::size_t>(n, 1)));
      teams.push_back(played_teams(n));
      if (n >= 2 && !teams.back()) {
        std::printf("--nodes %zu: the process may run on too few CPUs for %zu nodes\n", n, n);
        return 1;
      }
    }
    std::vector<uint16_t> x(H);
    std::mt19937 rng(5);
    for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
    std::vector<float> out(H), w(K, 0.125f);
    for (Isa lvl : bench::levels(opt)) {
      set_isa_cap(lvl);
      for (unsigned threads : thread_counts) {
        const bool parallel = threads > 1;
        const StreamParams base = stream_params();
        // Variants: each request distance asked for (or the built-in one), with
        // whole experts per thread and, with --split, every expert split.
        // and, parallel, on each node count asked for.
        struct Variant {
          std::optional<uint32_t> ahead;
          bool split;
          std::size_t nodes;  // index into node_counts
        };
        std::vector<Variant> variants;
        for (std::size_t a = 0; a < std::max<std::size_t>(1, aheads.size()); ++a)
          for (bool sp : {false, true})
            for (std::size_t nc = 0; nc < (parallel ? node_counts.size() : 1); ++nc)
              if (!sp || (split && parallel))
                variants.push_back({aheads.empty() ? std::nullopt : std::optional(aheads[a]), sp, nc});
        bool split_now = false;
        std::size_t nodes_now = 0;
        const auto f = measure(
            probes, parallel ? static_cast<unsigned>(pool::num_threads()) : 1, opt.pairs, st, tokens, K,
            variants.size(),
            [&](std::size_t v) {
              StreamParams p = base;
              if (variants[v].ahead) p.matmul_ahead = *variants[v].ahead;
              set_stream_params(p);
              split_now = variants[v].split;
              nodes_now = parallel ? variants[v].nodes : 0;
            },
            [&](const Tokens& tok, int t) {
              const auto& tm = teams[nodes_now];
              token_forward(st, tok.layer[t], x, tok.ids[t], w, out, scratch,
                            {.with_shared = false,
                             .parallel = parallel,
                             .numa = tm ? &maps[nodes_now] : nullptr,
                             .teams = tm ? &*tm : nullptr,
                             .split_all = split_now});
            });
        set_stream_params(base);
        for (std::size_t v = 0; v < f.size(); ++v) {
          std::string name = isa_name(lvl);
          if (variants[v].ahead) name += fmt::format("/{}", *variants[v].ahead);
          if (variants[v].split) name += "/split";
          if (parallel && node_counts.size() > 1) name += fmt::format("/{}n", node_counts[variants[v].nodes]);
          f[v].print(name.c_str(), bits, parallel ? static_cast<unsigned>(pool::num_threads()) : 1);
        }
        // Time per token of each node count over the first one's, pair by pair.
        for (std::size_t v = 0; v < f.size(); ++v) {
          if (!parallel || variants[v].nodes == 0) continue;
          const auto first = std::find_if(variants.begin(), variants.end(), [&](const Variant& u) {
            return u.ahead == variants[v].ahead && u.split == variants[v].split && u.nodes == 0;
          });
          const Figures& a = f[static_cast<std::size_t>(first - variants.begin())];
          std::vector<double> r;
          for (std::size_t p = 0; p < f[v].us.size(); ++p) r.push_back(f[v].us[p] / a.us[p]);
          const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
          std::printf("  time %zu nodes / %zu node%s: %.3f  [%.3f, %.3f] over %zu pairs\n",
                      node_counts[variants[v].nodes], node_counts[0], node_counts[0] == 1 ? "" : "s",
                      bench::median(r), *lo, *hi, r.size());
        }
      }
    }
  }
  return 0;
}

// The engine's expert counting on and off, token by token in turn (which of
// the two a token gets alternates, so drift and the random experts of the
// tokens fall on both alike): per pair of runs the median time per
// token-layer of each (a token preempted by another process moves a median
// little), and what counting adds in each pair. Then the counting step
// alone, timed over many calls.
void counting_pairs(Engine& engine, int pairs, const WeightStore& st, int tokens, uint64_t topk,
                    const std::function<void(const Tokens&, int)>& run, unsigned bits, unsigned threads) {
  std::mt19937 rng(7);
  std::vector<double> on_us, off_us, cost;
  for (int p = 0; p < pairs; ++p) {
    const Tokens tok = draw_tokens(st, tokens, topk, rng);
    std::vector<double> us[2];
    for (int t = 0; t < tokens; ++t) {
      const int v = (t + p) % 2;  // 0: counting
      engine.set_expert_counting(v == 0);
      const double t0 = bench::now();
      run(tok, t);
      us[v].push_back((bench::now() - t0) * 1e6);
    }
    on_us.push_back(bench::median(us[0]));
    off_us.push_back(bench::median(us[1]));
    cost.push_back(on_us.back() / off_us.back() - 1.0);
  }
  engine.set_expert_counting(true);
  const auto range = [](const std::vector<double>& v) { return std::minmax_element(v.begin(), v.end()); };
  const auto [on_lo, on_hi] = range(on_us);
  const auto [off_lo, off_hi] = range(off_us);
  const auto [c_lo, c_hi] = range(cost);
  std::printf("%-22s %-4u %-7u %12.1f  [%.1f, %.1f]\n", "counting", bits, threads, bench::median(on_us), *on_lo,
              *on_hi);
  std::printf("%-22s %-4u %-7u %12.1f  [%.1f, %.1f]\n", "not counting", bits, threads, bench::median(off_us),
              *off_lo, *off_hi);
  std::printf("%-22s %-4u %-7u %+11.2f%%  [%+.2f, %+.2f] %%\n", "counting adds", bits, threads,
              100.0 * bench::median(cost), 100.0 * *c_lo, 100.0 * *c_hi);
  // The step itself: a token's top-k experts added to a layer's row.
  ExpertCounts counts(st.experts_cpu.size(), st.experts_cpu[0].size());
  std::vector<uint32_t> ids(topk), per_expert(st.experts_cpu[0].size(), 1);
  for (uint64_t j = 0; j < topk; ++j) ids[j] = static_cast<uint32_t>(j * 3);
  constexpr int kCalls = 1000000;
  const double t0 = bench::now();
  for (int i = 0; i < kCalls; ++i) counts.add(static_cast<std::size_t>(i) % counts.layers(), ids, per_expert);
  const double ns = (bench::now() - t0) / kCalls * 1e9;
  std::printf("%-22s %-4u %-7u %9.1f ns  (%.4f %% of the median token-layer)\n", "the counting step", bits,
              threads, ns, 100.0 * ns / (1e3 * bench::median(off_us)));
  std::fflush(stdout);
}

// The process's anonymous memory in transparent huge pages.
double huge_page_gb() {
  std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
  if (f == nullptr) return 0.0;
  char line[256];
  double kb = 0.0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "AnonHugePages:", 14) == 0) kb = std::atof(line + 14);
  std::fclose(f);
  return kb * 1024 / 1e9;
}

int model_mode(const bench::Options& opt, const std::string& dir, int tokens,
               const std::vector<unsigned>& thread_counts, bool counting) {
  bench::Probes probes;
  bool header = false;
  for (unsigned bits : {4u, 8u}) {
    if (!opt.wants_bits(bits)) continue;
    for (unsigned threads : thread_counts) {
      const bool parallel = threads > 1;
      Engine engine(parallel, std::nullopt, false);
      LoadArgs args;
      args.model_dir = dir;
      args.cpu_num_bits = bits;
      if (auto r = engine.load(args); !r) {
        std::printf("load of %s failed: %s\n", dir.c_str(), r.error().msg.c_str());
        return 1;
      }
      const WeightStore& st = *engine.store();
      const uint64_t H = st.config.hidden_size, K = st.config.num_experts_per_tok;
      if (!header) {
        uint64_t total = 0;
        for (const auto& layer : st.experts_cpu)
          for (const auto& e : layer.experts) total += bench::expert_bytes(e);
        std::printf("Loaded model %s: %zu layers x %zu experts, hidden %llu, top-%llu, %.2f GB of INT%u experts "
                    "(%.2f GB of the process in huge pages); forward_moe_direct, %d token-layers x %d pairs\n",
                    dir.c_str(), st.experts_cpu.size(), st.experts_cpu[0].size(), static_cast<unsigned long long>(H),
                    static_cast<unsigned long long>(K), static_cast<double>(total) / 1e9, bits, huge_page_gb(), tokens,
                    opt.pairs);
        if (counting)
          std::printf("%-22s %-4s %-7s %12s  %s\n", "", "bits", "threads", "us/tok-lyr", "range over pairs");
        else
          print_header();
        header = true;
      }
      std::vector<uint16_t> x(H), out(H);
      std::mt19937 rng(5);
      for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
      std::vector<float> w(K, 1.0f / static_cast<float>(K));
      std::vector<int32_t> ids(K);
      const unsigned n = parallel ? static_cast<unsigned>(pool::num_threads()) : 1;
      const auto token = [&](const Tokens& tok, int t) {
        for (uint64_t j = 0; j < K; ++j) ids[j] = static_cast<int32_t>(tok.ids[t][j]);
        auto r = engine.forward_moe_direct(tok.layer[t], x.data(), ids.data(), w.data(), out.data(), 1, K);
        if (!r) std::printf("forward failed: %s\n", r.error().msg.c_str());
      };
      if (counting) {
        counting_pairs(engine, opt.pairs, st, tokens, K, token, bits, n);
        continue;
      }
      measure(probes, n, opt.pairs, st, tokens, K, token).print(isa_name(active_isa()), bits, n);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opt{7};
  int tokens = 400;
  std::string model, threads_arg = "both";
  std::vector<uint32_t> aheads;
  bool split = false, counting = false;
  std::vector<std::size_t> node_counts = {1};
  for (int i = 1; i < argc; ++i) {
    if (opt.take(i, argc, argv)) continue;
    if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc) tokens = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--model") && i + 1 < argc) model = argv[++i];
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads_arg = argv[++i];
    else if (!std::strcmp(argv[i], "--split")) split = true;
    else if (!std::strcmp(argv[i], "--counting")) counting = true;
    else if (!std::strcmp(argv[i], "--nodes") && i + 1 < argc) {
      node_counts.clear();
      for (const char* p = argv[++i]; *p != 0;) {
        node_counts.push_back(std::strtoul(p, const_cast<char**>(&p), 10));
        if (*p == ',') ++p;
        else if (*p != 0) break;
      }
      if (node_counts.empty() || std::count(node_counts.begin(), node_counts.end(), 0u) > 0) {
        std::puts("--nodes takes node counts of 1 or more, comma-separated");
        return 1;
      }
    }
    else if (!std::strcmp(argv[i], "--no-huge-pages")) prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    else if (!std::strcmp(argv[i], "--ahead") && i + 1 < argc)
      for (const char* p = argv[++i]; *p != 0;) {
        aheads.push_back(static_cast<uint32_t>(std::strtoul(p, const_cast<char**>(&p), 10)));
        if (*p == ',') ++p;
      }

  }
  if (!isa_detected(Isa::Avx2)) {
    std::puts("AVX2 + FMA required");
    return 1;
  }
  if (std::getenv("TALVEK_LOG") == nullptr) setenv("TALVEK_LOG", "error", 1);
  pool::ensure_init();
  std::vector<unsigned> thread_counts;
  if (threads_arg != "1") thread_counts.push_back(2);
  if (threads_arg != "2") thread_counts.push_back(1);
  if (counting && model.empty()) {
    std::puts("--counting measures the engine's counts: it needs --model DIR");
    return 1;
  }
  if (!model.empty()) return model_mode(opt, model, tokens, thread_counts, counting);
  return synthetic_mode(opt, tokens, thread_counts, aheads, split, node_counts);
}
