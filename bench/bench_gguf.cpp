// One token through one MoE layer of native GGUF experts (raw GGML blocks),
// Q4_K, Q4_0 and Q8_0 (all three matrices), against the read-bandwidth probe
// of the same thread count; the CPU layout (INT4, group 128) of the same
// shape and ggml's expert layer of each type (the peer, ../shared/peers/ggml/
// run.sh, which pairs each of its runs with the same probe) beside them.
// 128 experts of hidden 2048 and inter 768, top-8 drawn at random per token,
// layers enough for at least 1 GiB of blocks, cycled token by token. Where
// the VNNI kernels run, the plain AVX-512 kernels are measured beside them
// ("avx512" rows). The forms take turns within every pair of probe and run,
// so that a swing of the machine's bandwidth reaches them all alike; the time
// of each native form over the peer's of its type is taken within each pair.
//
// --batch T[,T...] then measures multi-token calls of T tokens: the batched
// native forward against the per-token loop that such calls ran before, on
// the same tokens, alternated, as the loop's time over the batched one.
//
// Options: --pairs N, --tokens N, --threads both|1|2, --batch T[,T...],
// --types q4_K,q4_0,q8_0, --peer PATH (or none), --peer-iters N, --batch-only
// (the multi-token calls alone).
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <strings.h>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "bench_common.hpp"
#include "compute/layer_forward.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/pool.hpp"

using namespace talvek;

namespace {

constexpr uint64_t E = 128, H = 2048, I = 768, K = 8;

struct TypeRow {
  GgmlType type;
  const char* name;  // as the peer names it
};
const TypeRow kTypes[] = {{GgmlType::Q4_K, "q4_K"}, {GgmlType::Q4_0, "q4_0"}, {GgmlType::Q8_0, "q8_0"}};

// Random blocks whose f16 scale fields are finite: d (and dmin) 2^-7.
AVec<uint8_t> random_blocks(GgmlType type, uint64_t rows, uint64_t cols, std::mt19937& rng) {
  const uint64_t block = ggml_block_elems(type), bytes = ggml_block_bytes(type);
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
    std::vector<std::array<AVec<uint8_t>, 3>> blocks(E);
    for (auto& b : blocks) b = {random_blocks(type, I, H, rng), random_blocks(type, I, H, rng), random_blocks(type, H, I, rng)};
    st.experts_cpu.push_back(pack_layer(
        E, [&](std::size_t e) { return *stored_gguf_expert(type, blocks[e][0], blocks[e][1], type, blocks[e][2], H, I); },
        std::nullopt));
  }
  return st;
}

uint64_t gguf_bytes(const Expert& e) { return bench::expert_bytes(e); }

// Layers of `per_layer` bytes enough for 1 GiB (at least 4).
uint64_t layers_for(uint64_t per_layer) {
  return std::max<uint64_t>(4, ((uint64_t{1} << 30) + per_layer - 1) / per_layer);
}

struct Figures {
  std::vector<double> us, gbps, probe, ratio;
  void print(const char* what, unsigned threads) const {
    std::printf("%-20s %-7u %12.1f %10.1f %10.1f %7s\n", what, threads, bench::median(us), bench::median(gbps),
                bench::median(probe), bench::spread(ratio, "%.3f  [%.3f, %.3f]").c_str());
    std::fflush(stdout);
  }
};

// ggml's expert layer at the same shapes, one pair of its own probe and run:
// its time per token-layer, its probe and its ratio; nothing if it failed.
struct PeerRun {
  double us, probe, ratio, gbps;
};
std::optional<PeerRun> run_peer(const std::string& peer, const char* type, unsigned threads, int iters) {
  const std::string cmd = peer + " --type " + type + " --batch 1 --threads " + std::to_string(threads) +
                          " --pairs 1 --iters " + std::to_string(iters) + " --layers 4 --experts " + std::to_string(E) +
                          " --hidden " + std::to_string(H) + " --inter " + std::to_string(I) + " --topk " +
                          std::to_string(K) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char line[512];
  std::optional<PeerRun> r;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    PeerRun v{};
    if (std::sscanf(line, "median: %lf us/token-layer %lf GB/s probe %lf GB/s ratio %lf", &v.us, &v.gbps, &v.probe,
                    &v.ratio) == 4)
      r = v;
  }
  if (pclose(p) != 0) return std::nullopt;
  return r;
}

// One form of the layer: run(layer, ids) does one token; bytes(layer, id) is
// what an expert reads; level is the instruction-set cap it runs under. A
// peer form runs ggml instead (peer_type).
struct Form {
  std::string name;
  unsigned threads;
  uint64_t layers;
  Isa level;
  std::function<void(uint64_t, const std::vector<uint64_t>&)> run;
  std::function<uint64_t(uint64_t, uint64_t)> bytes;
  const char* peer_type = nullptr;
  Figures f;
};

std::vector<std::vector<uint64_t>> draw_ids(std::mt19937& rng, int n) {
  std::vector<std::vector<uint64_t>> ids(n);
  for (auto& row : ids) {
    std::set<uint64_t> s;
    while (s.size() < K) s.insert(rng() % E);
    row.assign(s.begin(), s.end());
    std::shuffle(row.begin(), row.end(), rng);
  }
  return ids;
}

// Every form once per pair, in turn, each run paired with its own probe.
bool measure(bench::Probes& probes, int pairs, int tokens, const std::string& peer, int peer_iters,
             std::vector<Form>& forms) {
  std::mt19937 rng(5);
  for (auto& form : forms) {  // warm-up
    if (form.peer_type != nullptr) continue;
    set_isa_cap(form.level);
    const auto ids = draw_ids(rng, 8);
    for (int t = 0; t < 8; ++t) form.run(t % form.layers, ids[t]);
  }
  for (int p = 0; p < pairs; ++p) {
    for (auto& form : forms) {
      if (form.peer_type != nullptr) {
        const auto r = run_peer(peer, form.peer_type, form.threads, peer_iters);
        if (!r) {
          std::fprintf(stderr, "the peer failed: %s --type %s\n", peer.c_str(), form.peer_type);
          return false;
        }
        form.f.us.push_back(r->us);
        form.f.gbps.push_back(r->gbps);
        form.f.probe.push_back(r->probe);
        form.f.ratio.push_back(r->ratio);
        continue;
      }
      set_isa_cap(form.level);
      const auto ids = draw_ids(rng, tokens);
      uint64_t total = 0;
      for (int t = 0; t < tokens; ++t)
        for (uint64_t id : ids[t]) total += form.bytes(t % form.layers, id);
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
  return true;
}


// Multi-token calls of T tokens on a native store: the per-token loop and the
// batched forward on the same tokens and ids, alternated, `pairs` times each.
void measure_batches(const std::vector<const TypeRow*>& types, const std::vector<int>& batches, int pairs,
                     unsigned threads) {
  std::printf("\nMulti-token calls, %u thread%s: us per token-layer (median), per-token loop / batched within each "
              "pair: median [range]\n",
              threads, threads > 1 ? "s" : "");
  std::printf("%-12s %6s %14s %12s  %s\n", "type", "tokens", "loop us/tok", "batched", "speed-up");
  for (const TypeRow* type : types) {
    const uint64_t layers = layers_for(E * gguf_bytes(gguf_store(type->type, 1).experts_cpu[0].experts[0]));
    const WeightStore st = gguf_store(type->type, layers);
    LayerScratch one = LayerScratch::create(st, false), batch = LayerScratch::create(st, false);
    const bool parallel = threads > 1;
    const LayerOptions o{.with_shared = false, .parallel = parallel};
    for (int T : batches) {
      std::mt19937 rng(9 + T);
      std::vector<uint16_t> x(static_cast<std::size_t>(T) * H);
      for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
      std::vector<float> out(static_cast<std::size_t>(T) * H);
      std::vector<float> w(K, 1.0f / K), wt(static_cast<std::size_t>(T) * K, 1.0f / K);
      std::vector<double> loop_us, batched_us, speedup;
      uint64_t layer = 0;
      for (int p = -1; p < pairs; ++p) {  // p = -1 warms up
        const auto ids = draw_ids(rng, T);
        std::vector<int32_t> flat;
        for (const auto& row : ids)
          for (uint64_t id : row) flat.push_back(static_cast<int32_t>(id));
        layer = (layer + 1) % layers;
        double t0 = bench::now();
        for (int t = 0; t < T; ++t)
          token_forward(st, layer, std::span(x).subspan(static_cast<std::size_t>(t) * H, H), ids[t], w,
                        std::span(out).subspan(static_cast<std::size_t>(t) * H, H), one, o);
        const double loop = (bench::now() - t0) / T * 1e6;
        layer = (layer + 1) % layers;
        t0 = bench::now();
        layer_forward(st, layer, static_cast<std::size_t>(T), K, x, flat, wt, out, batch, o);
        const double batched = (bench::now() - t0) / T * 1e6;
        if (p < 0) continue;
        loop_us.push_back(loop);
        batched_us.push_back(batched);
        speedup.push_back(loop / batched);
      }
      std::printf("%-12s %6d %14.1f %12.1f  %s\n", type->name, T, bench::median(loop_us), bench::median(batched_us),
                  bench::spread(speedup, "%.2f  [%.2f, %.2f]").c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opt{7};
  int tokens = 300, peer_iters = 50;
  bool batch_only = false;
  std::string threads_arg = "both", types_arg = "q4_K,q4_0,q8_0", batch_arg;
  std::string peer = std::string(TALVEK_SOURCE_DIR) + "/../shared/peers/ggml/run.sh";
  for (int i = 1; i < argc; ++i) {
    if (opt.take(i, argc, argv)) continue;
    if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc) tokens = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads_arg = argv[++i];
    else if (!std::strcmp(argv[i], "--types") && i + 1 < argc) types_arg = argv[++i];
    else if (!std::strcmp(argv[i], "--batch") && i + 1 < argc) batch_arg = argv[++i];
    else if (!std::strcmp(argv[i], "--peer") && i + 1 < argc) peer = argv[++i];
    else if (!std::strcmp(argv[i], "--peer-iters") && i + 1 < argc) peer_iters = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--batch-only")) batch_only = true;
  }
  if (!isa_detected(Isa::Avx2)) {
    std::puts("AVX2 + FMA required");
    return 1;
  }
  std::vector<const TypeRow*> types;
  for (const std::string& name : bench::split_list(types_arg))
    for (const TypeRow& row : kTypes)
      if (name == row.name) types.push_back(&row);
  const bool with_peer = peer != "none";
  pool::ensure_init();
  std::vector<unsigned> thread_counts;
  if (threads_arg != "1") thread_counts.push_back(static_cast<unsigned>(pool::num_threads()));
  if (threads_arg != "2") thread_counts.push_back(1);
  std::vector<int> batches;
  for (const std::string& b : bench::split_list(batch_arg)) batches.push_back(std::atoi(b.c_str()));
  if (opt.pairs > 0 && !batch_only) {
    bench::Probes probes;
    std::vector<uint16_t> x(H);
    std::mt19937 rng(7);
    for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
    std::vector<float> out(H), w(K, 1.0f / K);
    std::printf("MoE layer: %llu experts, hidden %llu, inter %llu, top-%llu; %s; %d token-layers x %d pairs\n",
                static_cast<unsigned long long>(E), static_cast<unsigned long long>(H),
                static_cast<unsigned long long>(I), static_cast<unsigned long long>(K), isa_name(active_isa()), tokens,
                opt.pairs);
    // Beside the kernels in use, the plain AVX-512 ones where the VNNI kernels run.
    const Isa level = active_isa() == Isa::Amx ? Isa::Avx512Vnni : active_isa();
    std::vector<Isa> levels{level};
    if (level == Isa::Avx512Vnni) levels.push_back(Isa::Avx512);
    std::vector<Form> forms;
    std::vector<std::unique_ptr<WeightStore>> stores;
    std::vector<std::unique_ptr<LayerScratch>> scratches;
    for (const TypeRow* type : types) {
      const uint64_t layers = layers_for(E * gguf_bytes(gguf_store(type->type, 1).experts_cpu[0].experts[0]));
      const WeightStore& st = *stores.emplace_back(std::make_unique<WeightStore>(gguf_store(type->type, layers)));
      LayerScratch& s = *scratches.emplace_back(std::make_unique<LayerScratch>(LayerScratch::create(st, false)));
      for (unsigned threads : thread_counts) {
        for (Isa lvl : levels) {
          if (lvl != level && !ggml_traits(type->type).matvec->row(level)) continue;  // no VNNI body of its own
          forms.push_back(Form{std::string("native ") + ggml_type_name(type->type) + (lvl != level ? " avx512" : ""),
                               threads, layers, lvl,
                               [&st, &s, &x, &w, &out, threads](uint64_t l, const std::vector<uint64_t>& ids) {
                                 token_forward(st, l, x, ids, w, out, s,
                                               {.with_shared = false, .parallel = threads > 1});
                               },
                               [&st](uint64_t l, uint64_t id) { return gguf_bytes(st.experts_cpu[l].experts[id]); },
                               nullptr, {}});
        }
        if (with_peer)
          forms.push_back(Form{std::string("ggml ") + type->name, threads, 4, level, {}, {}, type->name, {}});
      }
    }
    const uint64_t gs = 128;
    const uint64_t per_layer =
        E * bench::expert_bytes(bench::synthetic_store(4, 1, 1, H, I, gs, K).experts_cpu[0].experts[0]);
    const uint64_t cpu_layers = layers_for(per_layer);
    const WeightStore cpu = bench::synthetic_store(4, cpu_layers, E, H, I, gs, K);
    LayerScratch cpu_scratch = LayerScratch::create(cpu, false);
    for (unsigned threads : thread_counts)
      forms.push_back(Form{"CPU layout INT4", threads, cpu_layers, level,
                           [&, threads](uint64_t l, const std::vector<uint64_t>& ids) {
                             token_forward(cpu, l, x, ids, w, out, cpu_scratch,
                                           {.with_shared = false, .parallel = threads > 1});
                           },
                           [&](uint64_t l, uint64_t id) { return bench::expert_bytes(cpu.experts_cpu[l].experts[id]); },
                           nullptr, {}});
    if (!measure(probes, opt.pairs, tokens, peer, peer_iters, forms)) return 1;
    std::printf("%-20s %-7s %12s %10s %10s %7s  %s\n", "form", "threads", "us/tok-lyr", "GB/s", "probe", "ratio",
                "ratio range");
    for (const auto& form : forms) form.f.print(form.name.c_str(), form.threads);
    if (with_peer) {
      std::printf("\nnative time / ggml time of the same type, within each pair: median [range]\n");
      for (const auto& ours : forms)
        for (const auto& theirs : forms) {
          if (ours.peer_type != nullptr || theirs.peer_type == nullptr || ours.threads != theirs.threads ||
              ours.level != level || ours.name.rfind("native ", 0) != 0)
            continue;
          const std::string type = ours.name.substr(7);
          if (std::string(theirs.peer_type).size() != type.size() ||
              strncasecmp(theirs.peer_type, type.c_str(), type.size()) != 0)
            continue;
          std::vector<double> q;
          for (std::size_t i = 0; i < ours.f.us.size(); ++i) q.push_back(ours.f.us[i] / theirs.f.us[i]);
          std::printf("%-20s / %-10s %u thread%s  %s\n", ours.name.c_str(), theirs.name.c_str(), ours.threads,
                      ours.threads > 1 ? "s" : " ", bench::spread(q, "%.3f  [%.3f, %.3f]").c_str());
        }
    }
  }
  if (!batches.empty())
    for (unsigned threads : thread_counts) measure_batches(types, batches, std::max(opt.pairs, 1), threads);
  return 0;
}
