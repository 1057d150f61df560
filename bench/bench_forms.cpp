// One-token decode through a model-sized set of experts held in one weight
// form (kernels/weight_forms.hpp), against the strict read probe of the same
// thread count: 4 layers x 128 experts, hidden 2048, inter 768; per expert w13
// (2 x 768 rows of 2048 inputs) and w2 (2048 rows of 768), 8 distinct random
// experts per token, the layer cycling token by token. Per expert: its w13
// product, SiLU(gate) x up quantized, its w2 product; the experts spread
// whole over the threads (each takes the next expert when done). GB/s count
// the stored bytes of the experts read (the forms hold no more).
//
// Forms: INT4 and INT8 (the CPU layout, group 128) and the GGML types with
// integer kernels. --rows adds, for each GGML type, its rows as stored
// through the kernels on stored rows (gguf_matvec_int: Q4_0, Q8_0 and Q4_K on
// integers, the others through the f32 product), so the two layouts are
// measured in the same run. Every run is paired with its own probe
// measurement; the variants of a form take turns within each round.
//
// Each layer's experts lie in one block of memory on 2 MiB pages, as the
// probe's buffer does (--small-pages: 4 KiB pages, where every page starts a
// new stream for the hardware prefetchers).
//
// Options: --pairs N (rounds, default 7), --tokens N (per run, default 200),
// --threads both|1|2, --forms int4,int8,q4_0,q8_0,q4_K,q5_K,q6_K, --rows,
// --rows-tokens N (tokens per run of the f32 rows, default 4), --isa NAME,
// --ahead BYTES (the GGML kernels' request distance, stream_params().gguf_ahead),
// --small-pages.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "bench_common.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/pool.hpp"
#include "kernels/act_quant.hpp"
#include "kernels/gguf_matvec.hpp"
#include "kernels/stream_params.hpp"
#include "kernels/weight_forms.hpp"

using namespace talvek;

namespace {

constexpr std::size_t kLayers = 4, E = 128, H = 2048, I = 768, K = 8, kGroup = 128;

struct FormName {
  const char* name;
  unsigned bits;  // CPU forms
  GgmlType type;  // GGML forms (bits 0)
};
const FormName kForms[] = {{"int4", 4, GgmlType::F32},     {"int8", 8, GgmlType::F32},
                           {"q4_0", 0, GgmlType::Q4_0},    {"q8_0", 0, GgmlType::Q8_0},
                           {"q4_K", 0, GgmlType::Q4_K},    {"q5_K", 0, GgmlType::Q5_K},
                           {"q6_K", 0, GgmlType::Q6_K}};

// One matrix: its packed form (the form's tiles) or its stored rows, within
// its layer's block of memory.
struct Matrix {
  PackedMatrix packed;
  GgmlMatrix rows;
  std::size_t stored = 0;
};

void fill(std::span<uint8_t> v, std::mt19937& rng) {
  std::size_t i = 0;
  for (; i + 4 <= v.size(); i += 4) {
    const uint32_t r = rng();
    std::memcpy(&v[i], &r, 4);
  }
  for (; i < v.size(); ++i) v[i] = static_cast<uint8_t>(rng());
}

// Bytes a matrix takes in memory (64-byte aligned within the layer).
std::size_t matrix_bytes(const FormName& f, std::size_t k, std::size_t n) {
  const std::size_t b = f.bits != 0 ? packed_bytes(*cpu_form(f.bits), k, n, kGroup)
                                    : packed_bytes(*ggml_form(f.type), k, n, ggml_block_elems(f.type));
  return (b + 63) / 64 * 64;
}

// Random stored bytes of a k x n matrix of a form, repacked (or copied as
// rows) into dst: GGML blocks with finite scales (d, dmin = 2^-7), CPU codes
// with BF16 scales of 1e-3.
Matrix make_matrix(const FormName& f, std::size_t k, std::size_t n, bool as_rows, std::mt19937& rng, uint8_t* dst) {
  Matrix m;
  if (f.bits != 0) {
    const FormatRow& form = *cpu_form(f.bits);
    AVec<uint8_t> codes(form.stored_code_bytes(k, n, kGroup)), scales(form.stored_scale_bytes(k, n, kGroup));
    fill(codes, rng);
    for (std::size_t i = 0; i < scales.size(); i += 2) {
      const uint16_t s = f32_to_bf16(1e-3f);
      std::memcpy(&scales[i], &s, 2);
    }
    m.packed = repack(form, {.codes = codes, .scales = scales, .k = k, .n = n, .group_size = kGroup},
                      {dst, packed_bytes(form, k, n, kGroup)});
    m.stored = codes.size() + scales.size();
    return m;
  }
  const FormatRow& form = *ggml_form(f.type);
  const std::size_t bb = ggml_block_bytes(f.type), be = ggml_block_elems(f.type);
  AVec<uint8_t> codes(n * (k / be) * bb);
  fill(codes, rng);
  for (std::size_t off = 0; off < codes.size(); off += bb) {
    const std::size_t d = f.type == GgmlType::Q6_K ? 208 : 0;
    codes[off + d] = 0x00, codes[off + d + 1] = 0x20;
    if (f.type == GgmlType::Q4_K || f.type == GgmlType::Q5_K) codes[off + 2] = 0x00, codes[off + 3] = 0x20;
  }
  m.stored = codes.size();
  if (as_rows) {
    std::memcpy(dst, codes.data(), codes.size());
    m.rows = {f.type, {dst, codes.size()}, n, k};
    return m;
  }
  m.packed = repack(form, {.codes = codes, .scales = {}, .k = k, .n = n, .group_size = be},
                    {dst, packed_bytes(form, k, n, be)});
  return m;
}

struct Expert {
  Matrix w13, w2;
};

// Per-slot working memory of one expert.
struct Scratch {
  AVec<float> gate_up = AVec<float>(2 * I), out = AVec<float>(H);
  AVec<int16_t> q = AVec<int16_t>(I);
  AVec<float> s = AVec<float>(I / 32);
  AVec<int32_t> sums = AVec<int32_t>(I / 32);
};

// The token's activation, quantized once for every expert.
struct Input {
  AVec<int16_t> q = AVec<int16_t>(H);
  AVec<float> s = AVec<float>(H / 32);
  AVec<int32_t> sums = AVec<int32_t>(H / 32);
};

// One variant: a form in one layout at one thread count.
struct Variant {
  const FormName* form;
  bool rows;  // stored rows through the stored-row kernels
  unsigned threads;
  int tokens;
  std::vector<double> us, gbps, probe, ratio;
};

class Model {
 public:
  // Each layer's experts in one block of memory, on 2 MiB pages (as the
  // probe's buffer) unless small_pages.
  Model(const FormName& f, bool rows, bool small_pages) : form_(f), rows_(rows) {
    std::mt19937 rng(rows ? 11 : 7);
    experts_.resize(kLayers * E);
    const std::size_t b13 = matrix_bytes(f, H, 2 * I), b2 = matrix_bytes(f, I, H);
    for (std::size_t l = 0; l < kLayers; ++l) {
      AVec<uint8_t>& layer = layers_.emplace_back(E * (b13 + b2));
      if (!small_pages) (void)madvise(layer.data(), layer.size(), MADV_HUGEPAGE);
      for (std::size_t e = 0; e < E; ++e) {
        uint8_t* base = layer.data() + e * (b13 + b2);
        experts_[l * E + e].w13 = make_matrix(f, H, 2 * I, rows, rng, base);
        experts_[l * E + e].w2 = make_matrix(f, I, H, rows, rng, base + b13);
      }
    }
  }
  uint64_t expert_bytes(std::size_t layer, std::size_t id) const {
    const Expert& e = experts_[layer * E + id];
    return e.w13.stored + e.w2.stored;
  }
  // One token through `ids` of one layer; outputs summed into out.
  void token(std::size_t layer, const std::vector<std::size_t>& ids, const std::vector<uint16_t>& x, unsigned threads,
             std::vector<Scratch>& scratch, Input& in, std::vector<float>& out) const {
    const bool cpu = form_.bits != 0;
    if (cpu)
      quantize_activation_int16(x, kGroup, in.q, std::span(in.s).first(H / kGroup));
    else
      gguf_quantize_blocks(std::span<const uint16_t>(x), in.q, in.s, in.sums);
    const auto run = [&](std::size_t slot) { expert(experts_[layer * E + ids[slot]], in, scratch[slot]); };
    if (threads > 1)
      pool::parallel_for(0, ids.size(), run);
    else
      for (std::size_t i = 0; i < ids.size(); ++i) run(i);
    std::fill(out.begin(), out.end(), 0.0f);
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t h = 0; h < H; ++h) out[h] += scratch[i].out[h] * 0.125f;
  }

 private:
  void product(const Matrix& m, std::span<const int16_t> q, std::span<const float> s, std::span<const int32_t> sums,
               std::size_t k, float* out) const {
    if (rows_) {
      gguf_matvec_int(m.rows, {q, s, sums}, {out, m.rows.rows});
      return;
    }
    const bool cpu = form_.bits != 0;
    const QAct a{.values = q,
                 .scales = cpu ? s.first(k / kGroup) : s,
                 .sums = cpu ? std::span<const int32_t>{} : sums,
                 .f32 = {},
                 .tokens = 1};
    m.packed.form->matvec(m.packed, a, m.packed.all(), out);
  }
  void expert(const Expert& e, const Input& in, Scratch& s) const {
    product(e.w13, in.q, in.s, in.sums, H, s.gate_up.data());
    // SiLU(gate) x up quantized by the kernel the CPU forms use, per group
    // of 128 or per block of 32 with the blocks' sums.
    const std::size_t gs = form_.bits != 0 ? kGroup : 32;
    silu_quantize_int16(s.gate_up.data(), s.gate_up.data() + I, I, gs, s.q.data(), s.s.data());
    if (form_.bits == 0)
      for (std::size_t j = 0; j < I / 32; ++j) {
        int32_t sum = 0;
        for (std::size_t i = 0; i < 32; ++i) sum += s.q[32 * j + i];
        s.sums[j] = sum;
      }
    product(e.w2, s.q, s.s, s.sums, I, s.out.data());
  }

  FormName form_;
  bool rows_;
  std::vector<AVec<uint8_t>> layers_;
  std::vector<Expert> experts_;
};

std::vector<std::vector<std::size_t>> draw_ids(std::mt19937& rng, int n) {
  std::vector<std::vector<std::size_t>> ids(static_cast<std::size_t>(n));
  for (auto& row : ids) {
    std::set<std::size_t> s;
    while (s.size() < K) s.insert(rng() % E);
    row.assign(s.begin(), s.end());
    std::shuffle(row.begin(), row.end(), rng);
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opt{7};
  int tokens = 200, rows_tokens = 4;
  bool with_rows = false, small_pages = false;
  std::string threads_arg = "both", forms_arg = "int4,int8,q4_0,q8_0,q4_K,q5_K,q6_K";
  for (int i = 1; i < argc; ++i) {
    if (opt.take(i, argc, argv)) continue;
    if (!std::strcmp(argv[i], "--tokens") && i + 1 < argc) tokens = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--rows-tokens") && i + 1 < argc) rows_tokens = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads_arg = argv[++i];
    else if (!std::strcmp(argv[i], "--forms") && i + 1 < argc) forms_arg = argv[++i];
    else if (!std::strcmp(argv[i], "--rows")) with_rows = true;
    else if (!std::strcmp(argv[i], "--small-pages")) small_pages = true;
    else if (!std::strcmp(argv[i], "--ahead") && i + 1 < argc) {
      StreamParams sp = stream_params();
      sp.gguf_ahead = static_cast<uint32_t>(std::atoi(argv[++i]));
      set_stream_params(sp);
    }
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (opt.isa != nullptr) {
    const auto cap = isa_from_name(opt.isa);
    if (!cap) {
      std::fprintf(stderr, "unknown level %s\n", opt.isa);
      return 2;
    }
    set_isa_cap(*cap);
  }
  pool::ensure_init();
  std::vector<unsigned> thread_counts;
  if (threads_arg != "1") thread_counts.push_back(static_cast<unsigned>(pool::num_threads()));
  if (threads_arg != "2") thread_counts.push_back(1);
  std::printf("Experts: %zu layers x %zu, hidden %zu, inter %zu, top-%zu, one token at a time; kernels at %s; "
              "request distance %u; %s pages; %d rounds, medians [range]\n",
              kLayers, E, H, I, K, isa_name(active_isa()), stream_params().gguf_ahead, small_pages ? "4 KiB" : "2 MiB",
              opt.pairs);
  std::printf("%-6s %-6s %-7s %12s %9s %9s  %s\n", "form", "layout", "threads", "us/tok-lyr", "GB/s", "probe",
              "ratio to the probe");
  std::fflush(stdout);
  bench::Probes probes;
  std::vector<uint16_t> x(H);
  std::mt19937 xr(3);
  for (auto& v : x) v = f32_to_bf16(static_cast<float>(static_cast<int>(xr() % 200) - 100) * 0.01f);
  std::vector<float> out(H);
  for (const std::string& name : bench::split_list(forms_arg)) {
    const FormName* f = nullptr;
    for (const FormName& r : kForms)
      if (name == r.name) f = &r;
    if (f == nullptr) {
      std::fprintf(stderr, "unknown form %s\n", name.c_str());
      return 2;
    }
    std::vector<std::unique_ptr<Model>> models;
    models.push_back(std::make_unique<Model>(*f, false, small_pages));
    const bool rows = with_rows && f->bits == 0;
    if (rows) models.push_back(std::make_unique<Model>(*f, true, small_pages));
    std::vector<Variant> variants;
    for (unsigned threads : thread_counts)
      for (std::size_t m = 0; m < models.size(); ++m) {
        const bool f32_rows = m == 1 && !gguf_int_kernel(f->type);
        variants.push_back({f, m == 1, threads, f32_rows ? rows_tokens : tokens, {}, {}, {}, {}});
      }
    std::vector<Scratch> scratch(K);
    Input in;
    std::mt19937 rng(5);
    for (auto& v : variants) {  // warm-up
      const auto ids = draw_ids(rng, 2);
      for (int t = 0; t < 2; ++t)
        models[v.rows ? 1 : 0]->token(static_cast<std::size_t>(t) % kLayers, ids[static_cast<std::size_t>(t)], x,
                                       v.threads, scratch, in, out);
    }
    for (int round = 0; round < opt.pairs; ++round)
      for (auto& v : variants) {
        const Model& model = *models[v.rows ? 1 : 0];
        const auto ids = draw_ids(rng, v.tokens);
        uint64_t bytes = 0;
        for (int t = 0; t < v.tokens; ++t)
          for (std::size_t id : ids[static_cast<std::size_t>(t)])
            bytes += model.expert_bytes(static_cast<std::size_t>(t) % kLayers, id);
        const double bw = probes.measure(v.threads);
        const double t0 = bench::now();
        for (int t = 0; t < v.tokens; ++t)
          model.token(static_cast<std::size_t>(t) % kLayers, ids[static_cast<std::size_t>(t)], x, v.threads, scratch,
                      in, out);
        const double dt = bench::now() - t0;
        const double g = static_cast<double>(bytes) / dt / 1e9;
        v.us.push_back(dt / v.tokens * 1e6);
        v.gbps.push_back(g);
        v.probe.push_back(bw);
        v.ratio.push_back(g / bw);
      }
    for (const auto& v : variants)
      std::printf("%-6s %-6s %-7u %12.1f %9.1f %9.1f  %s\n", v.form->name, v.rows ? "rows" : "tiles", v.threads,
                  bench::median(v.us), bench::median(v.gbps), bench::median(v.probe),
                  bench::spread(v.ratio, "%.3f [%.3f, %.3f]").c_str());
    if (rows)
      for (unsigned threads : thread_counts) {
        const Variant *tiles = nullptr, *stored = nullptr;
        for (const auto& v : variants)
          if (v.threads == threads) (v.rows ? stored : tiles) = &v;
        std::vector<double> q;
        for (std::size_t i = 0; i < tiles->us.size(); ++i) q.push_back(tiles->us[i] / stored->us[i]);
        std::printf("%-6s tiles / rows time, %u thread%s, same round: %s\n", f->name, threads, threads > 1 ? "s" : "",
                    bench::spread(q, "%.3f [%.3f, %.3f]").c_str());
      }
    std::fflush(stdout);
  }
  return 0;
}
