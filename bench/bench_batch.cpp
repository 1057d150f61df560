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
// the multiply-adds per second, also as a fraction of this machine's vector
// multiply-add peak (measured first, on every pool thread).
//
// With --crossover, instead: where the panel bodies overtake the sweep bodies
// of the level. For each token count, every expert's w13 of the layer copies
// (at least 1 GiB, streamed) through each body on the pool and through the
// one-token kernel on each token in turn, alternated, median us per matrix
// and the ratios to the sweep: the thresholds of the kernel table are read
// off this.
//
// Options: --pairs N, --bits 4|8, --isa NAME, --tokens T1,T2,..., --crossover
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "compute/layer_forward.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "kernels/mac_peak.hpp"
#include "kernels/matmul.hpp"
#include "kernels/matmul_batched.hpp"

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

// One call of a batched row's body over every column of w, split over the
// pool as the batched entry point splits them: `panels` or the sweep.
void run_body(const BatchedKernels& row, bool panels, const QMatrix& w, const BatchedInput& in, std::vector<float>& out) {
  const std::size_t n = w.n, ranges = 2 * pool::num_threads();
  const std::size_t width = (n / ranges + 63) / 64 * 64;
  pool::parallel_for(0, (n + width - 1) / width, [&](std::size_t i) {
    const std::size_t cs = i * width, cn = std::min(width, n - cs);
    thread_local std::vector<int32_t> buf;
    buf.resize(panels ? panel_words(w) : batched_buffer_words(in.n_tok));
    (panels ? row.panels : row.columns)(w, in, {cs, cn}, out.data() + cs, n, buf.data());
  });
}

void crossover(const bench::Options& opt, std::vector<std::size_t> token_counts) {
  const auto row = batched_kernels().find([](const BatchedKernels& b) { return b.panels != nullptr; });
  if (!row) {
    std::puts("no panel bodies at this level");
    return;
  }
  std::printf("Panels against the sweep, %s, w13 of %llu x %llu, group %llu, %zu threads, %d pairs\n",
              isa_name(row.isa), static_cast<unsigned long long>(H), static_cast<unsigned long long>(2 * I),
              static_cast<unsigned long long>(gs), pool::num_threads(), opt.pairs);
  for (unsigned bits : {4u, 8u}) {
    if (!opt.wants_bits(bits)) continue;
    std::mt19937 gen(1);
    const RecordLayer one = bench::synthetic_records(bits, 1, H, I, gs, gen);
    const uint64_t per = 4 * one[0].w13_packed.size() + 2 * one[0].w13_scales.size() + 4 * one[0].w2_packed.size() +
                         2 * one[0].w2_scales.size();
    const uint64_t layers = std::max<uint64_t>(2, ((uint64_t{1} << 30) + E * per - 1) / (E * per));
    std::vector<RecordLayer> st;
    for (uint64_t l = 0; l < layers; ++l) st.push_back(bench::synthetic_records(bits, E, H, I, gs, gen));
    std::vector<QMatrix> ms;
    for (const auto& layer : st)
      for (const auto& e : layer)
        ms.push_back({e.w13_packed, e.w13_scales, *qbits_of(e.num_bits), e.hidden_size, 2 * e.intermediate_size,
                      e.group_size});
    std::printf("\nINT%u: %zu matrices\n%5s %12s %12s %12s %8s %8s\n", bits, ms.size(), "T", "sweep us",
                "panels us", "per-token us", "panels", "tokens");
    std::mt19937 rng(5);
    for (std::size_t T : token_counts) {
      std::vector<int16_t> a(T * H);
      for (auto& v : a) v = static_cast<int16_t>(static_cast<int>(rng() % 255) - 127);
      std::vector<float> sa(T * (H / gs), 1e-2f), out(T * 2 * I);
      std::vector<int32_t> prep(row->prep_words(ms[0], T));
      row->prepare(ms[0], a.data(), T, prep.data());
      const BatchedInput in{a.data(), sa.data(), prep.data(), T};
      const std::size_t per_pass = std::min<std::size_t>(ms.size(), std::max<std::size_t>(64, 4096 / T));
      std::vector<double> sweep, pan, tok, ratio, tok_ratio;
      std::size_t next = 0;
      // 0: sweep, 1: panels, 2: the one-token kernel per token.
      const auto pass = [&](int body) {
        const double t0 = bench::now();
        for (std::size_t i = 0; i < per_pass; ++i) {
          const QMatrix& m = ms[(next + i) % ms.size()];
          if (body < 2) {
            run_body(*row, body == 1, m, in, out);
            continue;
          }
          for (std::size_t t = 0; t < T; ++t)
            matmul_parallel(m, {std::span(a).subspan(t * H, H), std::span(sa).subspan(t * (H / gs), H / gs)},
                            std::span(out).subspan(t * 2 * I, 2 * I));
        }
        next = (next + per_pass) % ms.size();
        return (bench::now() - t0) / static_cast<double>(per_pass) * 1e6;
      };
      pass(1);
      for (int p = 0; p < opt.pairs; ++p) {
        const double s = pass(0), q = pass(1), o = pass(2);
        sweep.push_back(s);
        pan.push_back(q);
        tok.push_back(o);
        ratio.push_back(q / s);
        tok_ratio.push_back(o / s);
      }
      std::printf("%5zu %12.1f %12.1f %12.1f %8.3f %8.3f\n", T, bench::median(sweep), bench::median(pan),
                  bench::median(tok), bench::median(ratio), bench::median(tok_ratio));
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opt{5};
  std::vector<std::size_t> token_counts = {1, 2, 4, 8, 16, 64, 256, 512};
  bool cross = false;
  for (int i = 1; i < argc; ++i) {
    if (opt.take(i, argc, argv)) continue;
    if (!std::strcmp(argv[i], "--crossover")) cross = true;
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
  if (cross) {
    crossover(opt, token_counts);
    return 0;
  }
  const unsigned threads = static_cast<unsigned>(pool::num_threads());
  bench::Probes probes;
  // The multiply-add peak of the vector instructions at this level, every
  // pool thread running independent accumulators at once (best of 5).
  double peak = 0;
  for (int rep = 0; rep < 5; ++rep) {
    std::vector<uint64_t> macs(threads);
    const double t0 = bench::now();
    pool::parallel_for(0, threads, [&](std::size_t i) {
      uint64_t m = 0;
      volatile uint64_t sink = mac_peak_loop(20'000'000, m);
      (void)sink;
      macs[i] = m;
    });
    double total = 0;
    for (uint64_t m : macs) total += static_cast<double>(m);
    peak = std::max(peak, total / (bench::now() - t0) / 1e9);
  }
  std::printf("Vector multiply-add peak (%s, %u threads, independent accumulators): %.0f GMAC/s\n",
              isa_name(mac_peak_kernels().find().isa), threads, peak);
  const double macs_per_token = static_cast<double>(K * (2 * I * H + H * I));
  std::printf("Batched layer forward vs the per-token loop: %llu experts, hidden %llu, inter %llu, top-%llu, group %llu, "
              "%s, %u threads, %d pairs\n",
              static_cast<unsigned long long>(E), static_cast<unsigned long long>(H),
              static_cast<unsigned long long>(I), static_cast<unsigned long long>(K),
              static_cast<unsigned long long>(gs), isa_name(active_isa()), threads, opt.pairs);
  for (unsigned bits : {4u, 8u}) {
    if (!opt.wants_bits(bits)) continue;
    const uint64_t layer_bytes =
        E * bench::expert_bytes(bench::synthetic_store(bits, 1, 1, H, I, gs, K).experts_cpu[0].experts[0]);
    const uint64_t layers = std::max<uint64_t>(2, ((uint64_t{1} << 30) + layer_bytes - 1) / layer_bytes);
    const WeightStore st = bench::synthetic_store(bits, layers, E, H, I, gs, K);
    const uint64_t per_expert = bench::expert_bytes(st.experts_cpu[0].experts[0]);
    std::printf("\nINT%u: %llu copies of the layer, %.2f GB of experts\n", bits, static_cast<unsigned long long>(layers),
                static_cast<double>(layers * layer_bytes) / 1e9);
    std::printf("%5s %6s %9s %12s %10s %10s %8s %8s %8s %7s %7s %8s %7s\n", "T", "calls", "distinct", "batch us",
                "us/token", "loop us/tk", "speedup", "GB/s", "probe", "ratio", "loop", "GMAC/s", "of peak");
    LayerScratch one_s = LayerScratch::create(st, false), bs = LayerScratch::create(st, false);
    const LayerOptions o{.with_shared = false, .parallel = true};
    std::mt19937 rng(3);
    for (std::size_t T : token_counts) {
      std::vector<uint16_t> x(T * H);
      for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
      std::vector<float> w(T * K, 0.125f), out(T * H), one(H);
      const std::size_t n_calls = std::max<std::size_t>(2, std::min<std::size_t>(400, 800 / T));
      std::vector<double> batch_us, loop_us, ratio, loop_ratio, gbps, probe_bw, distinct;
      const auto batched = [&](const Call& c) {
        layer_forward(st, c.layer, T, K, x, c.ids, w, out, bs, o);
      };
      const auto loop = [&](const Call& c) {
        for (std::size_t t = 0; t < T; ++t) {
          std::vector<uint64_t> ids(c.ids.begin() + t * K, c.ids.begin() + (t + 1) * K);
          token_forward(st, c.layer, std::span<const uint16_t>(x.data() + t * H, H), ids,
                        std::span<const float>(w.data() + t * K, K), one, one_s, o);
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
      const double gmacs = macs_per_token * static_cast<double>(T) / (bu * 1e-6) / 1e9;
      std::printf("%5zu %6zu %9.1f %12.1f %10.1f %10.1f %7.2fx %8.1f %8.1f %7.3f %7.3f %8.1f %7.2f\n", T, n_calls,
                  bench::median(distinct), bu, bu / static_cast<double>(T), lu / static_cast<double>(T), lu / bu,
                  bench::median(gbps), bench::median(probe_bw), bench::median(ratio), bench::median(loop_ratio),
                  gmacs, gmacs / peak);
      std::fflush(stdout);
    }
  }
  return 0;
}
