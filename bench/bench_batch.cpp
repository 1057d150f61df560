// Batched products: one matrix times the activations of T tokens.
//
// By default, the CPU layout's batched product over tiles (cpu_matmul_parallel
// on the pool) per expert of hidden 2048 and inter 768 (w13 then w2, group
// 128), INT4 and INT8, at every vector level of this processor (or the one
// --isa names), most capable first. The experts hold at least 1 GiB of tiles
// and each pass takes the next ones, so the weights come from memory. Per T:
// median us per expert and the range over the pairs, and the multiply-adds
// per second. With --stored, the stored layout's batched kernels
// (matmul_batched_parallel) run on the same experts' stored arrays in the
// same process, passes of the two alternated (the first of a pair
// alternating too): their us, ranges, and the median and range of the
// per-pair ratios tiles / stored.
//
// With --crossover, instead: where the panel bodies of the level overtake
// its sweep over tiles. For each token count, every expert's w13 (streamed)
// through each body on the pool and through the one-token product on each
// token in turn, alternated, median us per matrix and the ratios to the
// sweep: the thresholds of the kernel table are read off this.
//
// With --layer, instead: batches of T tokens through one MoE layer, the
// batched forward (compute/, each distinct expert read once per call) beside
// the per-token loop it replaces, in the same run: 128 experts, top-8,
// experts drawn at random for every token, on the pool, the layer repeated so
// that at least 1 GiB of distinct experts is cycled through. Per T: us per
// call and per token of both paths, the distinct experts a call streams,
// their bytes per second against the read-bandwidth probe (paired, median of
// the per-pair ratios), the same ratio for the loop (k experts per token;
// shows how far a disturbed run moved the baseline of the speedup) and the
// multiply-adds per second, also as a fraction of this machine's vector
// multiply-add peak (measured first, on every pool thread); and the call's
// roofline, max(its distinct experts' bytes / the paired probe, its
// multiply-adds / that peak), with the fraction of it reached (median of the
// pairs, and their range).
//
// Options: --pairs N, --bits 4|8, --isa NAME, --tokens T1,T2,..., --stored,
// --crossover, --layer
#include <algorithm>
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
#include "kernels/batched_tiles.hpp"
#include "kernels/cpu_tiles.hpp"
#include "kernels/mac_peak.hpp"
#include "kernels/matmul.hpp"
#include "kernels/matmul_batched.hpp"
#include "kernels/weight_forms.hpp"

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

QAct acts(std::span<const int16_t> values, std::span<const float> scales, std::size_t tokens) {
  QAct x;
  x.values = values;
  x.scales = scales;
  x.tokens = tokens;
  return x;
}

// An expert's two matrices (w13: hidden x 2 inter, w2: inter x hidden) in the
// tiles of the CPU layout and, with --stored, as they are stored.
struct Matrix {
  AVec<uint8_t> tiles;
  PackedMatrix m;
  AVec<uint32_t> packed;
  AVec<uint16_t> scales;
  QMatrix stored() const {
    return {packed, scales, m.form == cpu_form(4) ? QBits::Int4 : QBits::Int8, m.k, m.n, m.group_size};
  }
};

Matrix random_matrix(unsigned bits, uint64_t k, uint64_t n, bool keep_stored, std::mt19937& rng) {
  Matrix x;
  x.packed.resize(bits == 4 ? (k / 8) * n : (n * k + 3) / 4);
  for (auto& w : x.packed) w = rng();
  x.scales.assign((k / gs) * n, f32_to_bf16(1e-3f));
  const FormatRow& f = *cpu_form(bits);
  x.tiles.resize(packed_bytes(f, k, n, gs));
  x.m = repack(f,
               {{reinterpret_cast<const uint8_t*>(x.packed.data()), x.packed.size() * 4},
                {reinterpret_cast<const uint8_t*>(x.scales.data()), x.scales.size() * 2},
                k,
                n,
                gs},
               x.tiles);
  if (!keep_stored) {
    x.packed = {};
    x.scales = {};
  }
  return x;
}

struct Expert {
  Matrix w13, w2;
};

// Experts enough for at least 1 GiB of tiles, so that every pass streams them
// from memory.
std::vector<Expert> random_experts(unsigned bits, bool keep_stored) {
  std::mt19937 rng(1);
  const uint64_t per = packed_bytes(*cpu_form(bits), H, 2 * I, gs) + packed_bytes(*cpu_form(bits), I, H, gs);
  const uint64_t count = ((uint64_t{1} << 30) + per - 1) / per;
  std::vector<Expert> ex;
  for (uint64_t e = 0; e < count; ++e)
    ex.push_back({random_matrix(bits, H, 2 * I, keep_stored, rng), random_matrix(bits, I, H, keep_stored, rng)});
  return ex;
}

// The min-max range of v.
std::pair<double, double> range_of(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {*lo, *hi};
}

// The batched product over tiles on the pool (cpu_matmul_parallel), per
// expert (w13 then w2) and token count at each level, beside the stored
// layout's batched kernels (matmul_batched_parallel) on the same matrices
// with --stored: passes over distinct experts alternated in one process (the
// first of each pair alternating too), median us per expert, the range, and
// the median and range of the per-pair ratios tiles / stored.
void matrices(const bench::Options& opt, const std::vector<std::size_t>& token_counts, bool with_stored) {
  std::printf("Batched products per expert (w13 %llu x %llu, w2 %llu x %llu, group %llu), %zu threads, %d pairs%s\n",
              static_cast<unsigned long long>(H), static_cast<unsigned long long>(2 * I),
              static_cast<unsigned long long>(I), static_cast<unsigned long long>(H),
              static_cast<unsigned long long>(gs), pool::num_threads(), opt.pairs,
              with_stored ? ", tiles alternated with the stored layout's kernels" : "");
  std::vector<Isa> levels = bench::levels(opt, Isa::Amx);
  std::reverse(levels.begin(), levels.end());
  for (unsigned bits : {4u, 8u}) {
    if (!opt.wants_bits(bits)) continue;
    const std::vector<Expert> ex = random_experts(bits, with_stored);
    std::mt19937 rng(5);
    for (Isa lvl : levels) {
      set_isa_cap(lvl);
      std::printf("\nINT%u, %s: %zu experts\n%5s %8s %10s %19s", bits, isa_name(lvl), ex.size(), "T", "experts",
                  "tiles us", "range");
      if (with_stored) std::printf(" %10s %19s %7s %15s", "stored us", "range", "ratio", "ratio range");
      std::printf(" %8s\n", "GMAC/s");
      for (std::size_t T : token_counts) {
        std::vector<int16_t> a13(T * H), a2(T * I);
        for (auto& v : a13) v = static_cast<int16_t>(static_cast<int>(rng() % 255) - 127);
        for (auto& v : a2) v = static_cast<int16_t>(static_cast<int>(rng() % 255) - 127);
        const std::vector<float> sa13(T * (H / gs), 1e-2f), sa2(T * (I / gs), 1e-2f);
        std::vector<float> out(T * H);
        const QAct x13 = acts(a13, sa13, T), x2 = acts(a2, sa2, T);
        const std::size_t per_pass = std::clamp<std::size_t>(1024 / T, 4, std::min<std::size_t>(64, ex.size()));
        std::size_t next = 0;
        // 0: the tiles, 1: the stored layout.
        const auto pass = [&](int path) {
          const double t0 = bench::now();
          for (std::size_t i = 0; i < per_pass; ++i) {
            const Expert& e = ex[(next + i) % ex.size()];
            if (path == 0) {
              cpu_matmul_parallel(e.w13.m, x13, e.w13.m.all(), out.data(), 2 * I);
              cpu_matmul_parallel(e.w2.m, x2, e.w2.m.all(), out.data(), H);
            } else {
              matmul_batched_parallel(e.w13.stored(), {a13, sa13, T}, std::span(out).first(T * 2 * I));
              matmul_batched_parallel(e.w2.stored(), {a2, sa2, T}, std::span(out).first(T * H));
            }
          }
          next = (next + per_pass) % ex.size();
          return (bench::now() - t0) / static_cast<double>(per_pass) * 1e6;
        };
        pass(0);
        if (with_stored) pass(1);
        std::vector<double> tiles_us, stored_us, ratio;
        for (int p = 0; p < opt.pairs; ++p) {
          double tu = 0, su = 0;
          if (with_stored && p % 2 == 1) {
            su = pass(1);
            tu = pass(0);
          } else {
            tu = pass(0);
            if (with_stored) su = pass(1);
          }
          tiles_us.push_back(tu);
          if (with_stored) {
            stored_us.push_back(su);
            ratio.push_back(tu / su);
          }
        }
        const double tm = bench::median(tiles_us);
        const auto [tlo, thi] = range_of(tiles_us);
        std::printf("%5zu %8zu %10.1f %9.1f-%-9.1f", T, per_pass, tm, tlo, thi);
        if (with_stored) {
          const auto [slo, shi] = range_of(stored_us);
          const auto [rlo, rhi] = range_of(ratio);
          std::printf(" %10.1f %9.1f-%-9.1f %7.3f %7.3f-%-7.3f", bench::median(stored_us), slo, shi,
                      bench::median(ratio), rlo, rhi);
        }
        const double macs = static_cast<double>(T) * static_cast<double>(2 * I * H + H * I);
        std::printf(" %8.1f\n", macs / (tm * 1e-6) / 1e9);
        std::fflush(stdout);
      }
    }
    clear_isa_cap();
    if (opt.isa != nullptr) set_isa_cap(*isa_from_name(opt.isa));
  }
}

// A body of a row over every tile of w on the pool, in contiguous ranges of
// tiles as cpu_matmul_parallel splits them: the panels, the body, or the
// one-token product on each token.
enum class Body { PerToken, Sweep, Panels };
void run_body(const CpuMatmulKernels& row, Body body, const PackedMatrix& w, const QAct& x, const TileBatch& in,
              std::vector<float>& out) {
  const std::size_t tiles = w.tiles(), ranges = 2 * pool::num_threads();
  const std::size_t per = (tiles + ranges - 1) / ranges;
  pool::parallel_for(0, (tiles + per - 1) / per, [&](std::size_t i) {
    const TileRange r{i * per, std::min(tiles, (i + 1) * per)};
    float* o = out.data() + r.first * kTileColumns;
    if (body == Body::PerToken) return cpu_matmul_per_token(w, x, r, o, w.n);
    if (body == Body::Sweep) return row.body(w, in, r, o, w.n);
    thread_local std::vector<int32_t> panel;
    panel.resize(panel_words(w));
    row.panels(w, in, r, o, w.n, panel.data());
  });
}

void crossover(const bench::Options& opt, std::vector<std::size_t> token_counts) {
  const auto row = cpu_matmul_kernels().find([](const CpuMatmulKernels& b) { return b.panels != nullptr; });
  if (!row) {
    std::puts("no panel bodies at this level");
    return;
  }
  std::printf("Panels against the sweep, %s, w13 of %llu x %llu, group %llu, %zu threads, %d pairs\n",
              isa_name(row.isa), static_cast<unsigned long long>(H), static_cast<unsigned long long>(2 * I),
              static_cast<unsigned long long>(gs), pool::num_threads(), opt.pairs);
  for (unsigned bits : {4u, 8u}) {
    if (!opt.wants_bits(bits)) continue;
    const std::vector<Expert> ex = random_experts(bits, false);
    std::printf("\nINT%u: %zu matrices\n%5s %12s %12s %12s %8s %8s\n", bits, ex.size(), "T", "sweep us",
                "panels us", "per-token us", "panels", "tokens");
    std::mt19937 rng(5);
    for (std::size_t T : token_counts) {
      std::vector<int16_t> a(T * H);
      for (auto& v : a) v = static_cast<int16_t>(static_cast<int>(rng() % 255) - 127);
      std::vector<float> sa(T * (H / gs), 1e-2f), out(T * 2 * I);
      const QAct x = acts(a, sa, T);
      std::vector<int32_t> prep(row->prep_words(ex[0].w13.m, T) + 1);
      row->prepare(ex[0].w13.m, a.data(), T, prep.data());
      const TileBatch in{a.data(), sa.data(), prep.data(), T};
      const std::size_t per_pass = std::min<std::size_t>(ex.size(), std::max<std::size_t>(64, 4096 / T));
      std::vector<double> sweep, pan, tok, ratio, tok_ratio;
      std::size_t next = 0;
      const auto pass = [&](Body body) {
        const double t0 = bench::now();
        for (std::size_t i = 0; i < per_pass; ++i) run_body(*row, body, ex[(next + i) % ex.size()].w13.m, x, in, out);
        next = (next + per_pass) % ex.size();
        return (bench::now() - t0) / static_cast<double>(per_pass) * 1e6;
      };
      pass(Body::Panels);
      for (int p = 0; p < opt.pairs; ++p) {
        const double s = pass(Body::Sweep), q = pass(Body::Panels), o = pass(Body::PerToken);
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

// The batched layer forward (compute/) beside the per-token loop.
void layer_forward(const bench::Options& opt, const std::vector<std::size_t>& token_counts) {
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
    std::printf("%5s %6s %9s %12s %10s %10s %8s %8s %8s %7s %7s %8s %7s %10s %8s\n", "T", "calls", "distinct",
                "batch us", "us/token", "loop us/tk", "speedup", "GB/s", "probe", "ratio", "loop", "GMAC/s", "of peak",
                "roof us", "of roof");
    LayerScratch one_s = LayerScratch::create(st, false), bs = LayerScratch::create(st, false);
    const LayerOptions o{.with_shared = false, .parallel = true};
    std::mt19937 rng(3);
    for (std::size_t T : token_counts) {
      std::vector<uint16_t> x(T * H);
      for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.01f);
      std::vector<float> w(T * K, 0.125f), out(T * H), one(H);
      const std::size_t n_calls = std::max<std::size_t>(2, std::min<std::size_t>(400, 800 / T));
      std::vector<double> batch_us, loop_us, ratio, loop_ratio, gbps, probe_bw, distinct, roof_us, of_roof;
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
        // The call's roofline: its distinct experts' bytes at the probe's
        // rate, or its multiply-adds at the level's peak, whichever is longer.
        const double roof = std::max(d * static_cast<double>(per_expert) / (bw * 1e9),
                                     macs_per_token * static_cast<double>(T) / (peak * 1e9));
        roof_us.push_back(roof * 1e6);
        of_roof.push_back(roof / tb);
      }
      const double bu = bench::median(batch_us), lu = bench::median(loop_us);
      const double gmacs = macs_per_token * static_cast<double>(T) / (bu * 1e-6) / 1e9;
      const auto [lo, hi] = std::minmax_element(of_roof.begin(), of_roof.end());
      std::printf("%5zu %6zu %9.1f %12.1f %10.1f %10.1f %7.2fx %8.1f %8.1f %7.3f %7.3f %8.1f %7.2f %10.1f %8.3f [%.3f, %.3f]\n",
                  T, n_calls, bench::median(distinct), bu, bu / static_cast<double>(T), lu / static_cast<double>(T),
                  lu / bu, bench::median(gbps), bench::median(probe_bw), bench::median(ratio),
                  bench::median(loop_ratio), gmacs, gmacs / peak, bench::median(roof_us), bench::median(of_roof), *lo,
                  *hi);
      std::fflush(stdout);
    }
  }
}
}  // namespace

int main(int argc, char** argv) {
  bench::Options opt{5};
  std::vector<std::size_t> token_counts = {1, 2, 4, 8, 16, 64, 256, 512};
  bool cross = false, layer = false, stored = false;
  for (int i = 1; i < argc; ++i) {
    if (opt.take(i, argc, argv)) continue;
    if (!std::strcmp(argv[i], "--crossover")) cross = true;
    if (!std::strcmp(argv[i], "--layer")) layer = true;
    if (!std::strcmp(argv[i], "--stored")) stored = true;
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
  if (cross)
    crossover(opt, token_counts);
  else if (layer)
    layer_forward(opt, token_counts);
  else
    matrices(opt, token_counts, stored);
  return 0;
}
