/*
 * Measures, for chosen MoE layers, how far each form a model can be loaded in lies from its BF16
 * experts. For each layer it reads the BF16 expert matrices from the shards, draws random tokens
 * with top-k choices and computes an f64 reference output. Then, for every form, it builds a
 * one-layer WeightStore, sums the squared weight error against the BF16 matrices and runs the
 * engine's token_forward on the same tokens. One seeded generator is drawn in layer order, so the
 * same seed and layer list reproduce the same tokens.
 */
#include "engine/fidelity.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "compute/layer_forward.hpp"
#include "core/bf16.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "formats/gguf.hpp"
#include "kernels/ggml_types.hpp"
#include "weights/cache_io.hpp"
#include "weights/cpu_layout.hpp"
#include "weights/gguf_cache.hpp"
#include "weights/load_steps.hpp"
#include "weights/quantize.hpp"

namespace talvek {

namespace {


// The BF16 matrices of one layer's experts, read in place from the shards.
struct Bf16Layer {
  std::vector<std::array<TypedView<uint16_t>, 3>> experts;  // gate, up (inter x hidden), down (hidden x inter)
};

// Part p runs 0 gate, 1 up, 2 down, and reference_outputs and the quantizers index the matrices in
// that order.
Result<Bf16Layer> read_layer(const ModelShards& ms, uint64_t decoder_layer, uint64_t experts) {
  Bf16Layer out;
  out.experts.resize(experts);
  for (uint64_t e = 0; e < experts; ++e)
    for (int p = 0; p < 3; ++p) {
      const std::string name = ms.naming.tensor(decoder_layer, e, p);
      const auto& file = ms.index.weight_map.at(name);  // validate_checkpoint found every one
      auto v = ms.shards.at(file).tensor_as_slice<uint16_t>(name);
      if (!v) return failf("Failed to read {}: {}", name, v.error().to_string());
      out.experts[e][p] = std::move(*v);
    }
  return out;
}

// The random tokens of one layer: BF16 hidden states N(0, 1), k distinct
// experts each, weights uniform in [0.1, 1) scaled to sum 1.
struct Tokens {
  std::vector<std::vector<uint16_t>> hidden;
  std::vector<std::vector<uint64_t>> ids;
  std::vector<std::vector<float>> weights;
};

// Each token draws in a fixed order: its hidden state, then its ids, then its weights. The ids
// come from a partial Fisher–Yates shuffle reset for each token: step j swaps a random entry of
// all[j..experts) into place j, so the k ids are distinct. With 4 experts and k = 2, step 0 picks
// among 4 and step 1 among the 3 left. k must not exceed experts.
Tokens random_tokens(std::mt19937_64& rng, uint64_t n, uint64_t hidden, uint64_t experts, uint64_t k) {
  Tokens t;
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> weight(0.1f, 1.0f);
  std::vector<uint64_t> all(experts);
  for (uint64_t i = 0; i < n; ++i) {
    std::vector<uint16_t> x(hidden);
    for (auto& v : x) v = f32_to_bf16(normal(rng));
    for (uint64_t e = 0; e < experts; ++e) all[e] = e;
    std::vector<uint64_t> ids;
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t pick = j + rng() % (experts - j);
      std::swap(all[j], all[pick]);
      ids.push_back(all[j]);
    }
    std::vector<float> w(k);
    float sum = 0.0f;
    // Each weight is at least 0.1, so the sum is positive and the normalized weights add to 1.
    for (auto& v : w) sum += (v = weight(rng));
    for (auto& v : w) v /= sum;
    t.hidden.push_back(std::move(x));
    t.ids.push_back(std::move(ids));
    t.weights.push_back(std::move(w));
  }
  return t;
}

// The f64 layer outputs of the BF16 experts: per expert (on the pool), the
// SwiGLU expert on every token that selected it; then each token's weighted
// sum in slot order.
std::vector<std::vector<double>> reference_outputs(const Bf16Layer& layer, const Tokens& tok, uint64_t hidden,
                                                   uint64_t inter) {
  const uint64_t n = tok.hidden.size(), E = layer.experts.size();
  // Grouping each expert's (token, slot) users lets one worker convert that expert's matrices once
  // for every token that chose it. Each (token, slot) pair belongs to one expert, so workers write
  // disjoint entries of slot_out, which is sized before the parallel loop.
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> users(E);  // (token, slot)
  for (uint64_t t = 0; t < n; ++t)
    for (uint64_t s = 0; s < tok.ids[t].size(); ++s) users[tok.ids[t][s]].emplace_back(t, s);
  std::vector<std::vector<std::vector<double>>> slot_out(n);
  for (uint64_t t = 0; t < n; ++t) slot_out[t].resize(tok.ids[t].size());
  std::vector<std::vector<double>> xs(n, std::vector<double>(hidden));
  for (uint64_t t = 0; t < n; ++t)
    for (uint64_t j = 0; j < hidden; ++j) xs[t][j] = bf16_to_f32(tok.hidden[t][j]);

  // Keeps four running sums over interleaved elements, adds the tail to the first and combines
  // them pairwise. With len 6, elements 0..3 go to s[0..3], and elements 4 and 5 go to s[0].
  auto dot = [](const double* a, const double* b, uint64_t len) {
    double s[4] = {0, 0, 0, 0};
    uint64_t i = 0;
    for (; i + 4 <= len; i += 4)
      for (int j = 0; j < 4; ++j) s[j] += a[i + j] * b[i + j];
    for (; i < len; ++i) s[0] += a[i] * b[i];
    return (s[0] + s[1]) + (s[2] + s[3]);
  };
  pool::parallel_for(0, E, [&](std::size_t e) {
    const auto& u = users[e];
    if (u.empty()) return;
    const auto& m = layer.experts[e];
    // One row buffer serves the gate and up rows (hidden long) and the down rows (inter long).
    std::vector<double> row(std::max(hidden, inter));
    std::vector<std::vector<double>> h(u.size(), std::vector<double>(inter));
    for (uint64_t r = 0; r < inter; ++r) {
      for (uint64_t j = 0; j < hidden; ++j) row[j] = bf16_to_f32(m[0].data[r * hidden + j]);
      std::vector<double> g(u.size());
      for (std::size_t i = 0; i < u.size(); ++i) g[i] = dot(row.data(), xs[u[i].first].data(), hidden);
      for (uint64_t j = 0; j < hidden; ++j) row[j] = bf16_to_f32(m[1].data[r * hidden + j]);
      for (std::size_t i = 0; i < u.size(); ++i) {
        const double up = dot(row.data(), xs[u[i].first].data(), hidden);
        // SiLU of the gate, g * sigmoid(g), times up; g = 0 gives 0.
        h[i][r] = g[i] / (1.0 + std::exp(-g[i])) * up;
      }
    }
    for (std::size_t i = 0; i < u.size(); ++i) slot_out[u[i].first][u[i].second].assign(hidden, 0.0);
    for (uint64_t r = 0; r < hidden; ++r) {
      for (uint64_t j = 0; j < inter; ++j) row[j] = bf16_to_f32(m[2].data[r * inter + j]);
      for (std::size_t i = 0; i < u.size(); ++i) slot_out[u[i].first][u[i].second][r] = dot(row.data(), h[i].data(), inter);
    }
  });
  // The weighted sum runs after the parallel part, in slot order, so its rounding does not depend
  // on scheduling.
  std::vector<std::vector<double>> y(n, std::vector<double>(hidden, 0.0));
  for (uint64_t t = 0; t < n; ++t)
    for (uint64_t s = 0; s < tok.ids[t].size(); ++s)
      for (uint64_t j = 0; j < hidden; ++j) y[t][j] += static_cast<double>(tok.weights[t][s]) * slot_out[t][s][j];
  return y;
}

// Value k of row r of a quantized matrix.
double dequant(const QuantWeight& w, uint64_t r, uint64_t k) {
  // For INT4, each row holds cols / 8 packed words of eight 4-bit codes, low nibble first. Code k
  // sits at bit 4 * (k % 8) of word k / 8 and is shifted by 8 into -8..7; k = 10 is word 1, shift
  // 8. Both widths multiply by one BF16 scale per group of group_size columns.
  if (const auto* q = std::get_if<QuantizedInt4>(&w)) {
    const uint64_t groups = q->cols / q->group_size;
    const int code = static_cast<int>((q->packed[r * (q->cols / 8) + k / 8] >> (4 * (k % 8))) & 0xF) - 8;
    return code * static_cast<double>(bf16_to_f32(q->scales[r * groups + k / q->group_size]));
  }
  const auto& q = std::get<QuantizedInt8>(w);
  return q.packed[r * q.cols + k] * static_cast<double>(bf16_to_f32(q.scales[r * (q.cols / q.group_size) + k / q.group_size]));
}

// sum (w - dequantized)^2 over one BF16 matrix.
double matrix_err2(std::span<const uint16_t> bf, const QuantWeight& w) {
  // Rows and columns come from whichever variant w holds, and bf must be the same matrix in
  // row-major order.
  const uint64_t rows = std::visit([](const auto& q) { return q.rows; }, w);
  const uint64_t cols = std::visit([](const auto& q) { return q.cols; }, w);
  double e = 0.0;
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t k = 0; k < cols; ++k) {
      const double d = static_cast<double>(bf16_to_f32(bf[r * cols + k])) - dequant(w, r, k);
      e += d * d;
    }
  return e;
}

// bf.size() sets the length, and values must hold at least that many, which is why the GGUF caller
// trims decoded blocks to H * I.
double matrix_err2(std::span<const uint16_t> bf, std::span<const float> values) {
  double e = 0.0;
  for (std::size_t i = 0; i < bf.size(); ++i) {
    const double d = static_cast<double>(bf16_to_f32(bf[i])) - values[i];
    e += d * d;
  }
  return e;
}

// One form of one layer: its experts (per expert, from the BF16 matrices),
// their weight error, and the engine's layer forward on the tokens.
struct LayerForm {
  std::vector<double> expert_err2;
  WeightStore store;
};

void run_tokens(FidelityForm& f, const WeightStore& store, const Tokens& tok,
                const std::vector<std::vector<double>>& ref) {
  // Layer 0 is the store's only layer, and the shared expert is off to match the reference.
  // Results are appended, so across layers the lists follow layer order.
  LayerScratch scratch = LayerScratch::create(store, false);
  const uint64_t hidden = store.config.hidden_size;
  std::vector<float> out(hidden);
  LayerOptions opts;
  opts.with_shared = false;
  opts.parallel = true;
  for (std::size_t t = 0; t < tok.hidden.size(); ++t) {
    token_forward(store, 0, tok.hidden[t], tok.ids[t], tok.weights[t], out, scratch, opts);
    double e = 0.0, r = 0.0;
    for (uint64_t j = 0; j < hidden; ++j) {
      const double d = out[j] - ref[t][j];
      e += d * d;
      r += ref[t][j] * ref[t][j];
    }
    f.token_err2.push_back(e);
    f.token_ref2.push_back(r);
  }
}

// The store of one layer: the model's dimensions, no shared expert, no
// scaling (the layer output is the weighted sum of the routed experts).
WeightStore layer_store(const ModelConfig& cfg, uint64_t gs) {
  WeightStore s;
  s.config = cfg;
  // With no shared experts and a scaling factor of 1, the engine's output is the weighted routed
  // sum that reference_outputs computes.
  s.config.n_shared_experts = 0;
  s.config.routed_scaling_factor = 1.0f;
  s.group_size = gs;
  return s;
}

// A GGUF file's expert tensors for one layer.
struct GgufLayer {
  std::vector<GgufExpertBlocks> experts;
};

Result<GgufLayer> gguf_layer(const GgufFile& f, uint64_t L, uint64_t experts, uint64_t n) {
  // In merged form, one tensor per part holds every expert back to back and is cut into slices of
  // per bytes, so expert x gets bytes [x * per, (x + 1) * per). Otherwise each expert has its own
  // tensor. Sizes are compared in 128-bit arithmetic so runs * n cannot wrap.
  const bool merged = gguf_merged_experts(f);
  GgufLayer out;
  out.experts.resize(experts);
  for (int p = 0; p < 3; ++p)
    for (uint64_t e = 0; e < (merged ? 1 : experts); ++e) {
      const std::string name = gguf_expert_tensor(merged, L, e, p);
      const GgufTensorInfo* t = f.find(name);
      if (t == nullptr) return failf("Missing tensor: {}", name);
      if (!has_block_decoder(t->ggml_type))
        return failf("GGUF tensor {} has type {}, which has no decoder", name, ggml_type_name(t->ggml_type));
      auto data = f.tensor_data(*t);
      if (!data) return std::unexpected(data.error());
      const uint64_t per = ggml_whole_block_bytes(t->ggml_type, n), runs = merged ? experts : 1;
      if (t->n_elements < u128(runs) * n || data->size() < u128(runs) * per)
        return failf("Tensor '{}' holds {} elements, config.json implies {} experts of {}", name, t->n_elements, runs, n);
      for (uint64_t x = 0; x < runs; ++x) {
        GgufExpertBlocks& b = out.experts[merged ? x : e];
        b.data[p] = data->subspan(x * per, per);
        b.type[p] = t->ggml_type;
      }
    }
  return out;
}

// Bits per element of a block type: 8 * block bytes / block elements, so 18 bytes per 32 elements
// give 4.5.
double bits_of(GgmlType t) { return 8.0 * ggml_block_bytes(t) / ggml_block_elems(t); }

}  // namespace

ApiResult<FidelityReport> measure_fidelity(const FidelityRequest& req) {
  auto model = read_model_config(req.model_dir);
  if (!model) return runtime_error(model.error());
  const ModelConfig& cfg = model->config;
  auto total = cfg.moe_layer_count();
  if (!total) return runtime_error(total.error());
  if (cfg.swiglu_limit > 0.0f)
    return runtime_error("The fidelity report covers SwiGLU experts without clamping; this model clamps (swiglu_limit)");
  const uint64_t H = cfg.hidden_size, I = cfg.moe_intermediate_size, E = cfg.n_routed_experts;
  // k is clamped to the expert count, which random_tokens needs to draw distinct ids.
  const uint64_t k = std::min<uint64_t>(cfg.num_experts_per_tok, E);
  if (E == 0 || k == 0) return runtime_error("The model has no routed experts to measure");
  if (*total == 0) return runtime_error("The model has no MoE layers to measure");
  if (req.tokens == 0) return value_error("tokens must be at least 1");

  FidelityReport rep;
  rep.top_k = k;
  rep.layers = req.layers;
  if (rep.layers.empty()) {
    // The set removes repeats and sorts: 1 MoE layer gives {0}, 2 give {0, 1} and 9 give {0, 4,
    // 8}.
    std::set<uint64_t> picks{0, *total / 2, *total - 1};
    rep.layers.assign(picks.begin(), picks.end());
  }
  for (uint64_t l : rep.layers)
    if (l >= *total) return value_error(fmt::format("MoE layer {} is out of range: the model has {} MoE layers", l, *total));

  auto ms = open_moe_shards(req.model_dir, cfg, *total, {"Opening {}/{} safetensors shards for the fidelity report"});
  if (!ms) return runtime_error(ms.error());
  const auto& wm = ms->index.weight_map;
  if (is_mxfp4_checkpoint(wm) || is_prequantized_checkpoint(wm))
    return runtime_error("The fidelity report compares with BF16 expert weights; this checkpoint holds its experts quantized");
  // The group size is adjusted as a load adjusts it, so the INT forms match what a load builds.
  const uint64_t gs = adjust_group_size(req.group_size, H, I);
  if (auto e = group_size_error(gs, 8)) return value_error(*e);
  if (auto r = validate_checkpoint(*ms, cfg, *total, CheckpointKind::Bf16, gs, false, 8); !r)
    return runtime_error(r.error());
  rep.group_size = gs;

  std::optional<GgufFile> gguf;
  GgufWidths widths;
  if (req.gguf_path) {
    auto f = GgufFile::open(*req.gguf_path);
    if (!f) return runtime_error(f.error());
    gguf = std::move(*f);
    // The loaders' checks: a file that does not match config.json is refused,
    // not measured on misread blocks.
    for (uint64_t l : rep.layers)
      if (auto c = check_gguf_expert_tensors(*gguf, cfg, l, 1); !c) return runtime_error(c.error());
    widths = choose_gguf_widths(*gguf, cfg, *total);
  }

  // The forms, in table order.
  struct Spec {
    enum Kind { Int4, Int8, GgufNative, GgufCpu } kind;
    Quantizer quantizer = Quantizer::Absmax;
  };
  // rep.forms follows this order index for index. The second GGUF→CPU form is added only when a
  // half is INT4, since only INT4 names carry the quantizer.
  std::vector<Spec> specs = {{Spec::Int4, Quantizer::Absmax}, {Spec::Int4, Quantizer::Mse}, {Spec::Int8}};
  if (gguf) {
    specs.push_back({Spec::GgufNative});
    specs.push_back({Spec::GgufCpu, Quantizer::Absmax});
    if (widths.w13 == 4 || widths.w2 == 4) specs.push_back({Spec::GgufCpu, Quantizer::Mse});
  }
  rep.forms.resize(specs.size());
  // One 16-bit scale per group of gs weights, so gs 128 adds 0.125 bits per weight.
  const double scale_bits = 16.0 / static_cast<double>(gs);

  std::mt19937_64 rng(req.seed);
  for (uint64_t l : rep.layers) {
    // MoE index l maps to decoder layer L, past the first_k_dense_replace dense layers.
    const uint64_t L = cfg.first_k_dense_replace + l;
    log::info(log::kWeights, "Fidelity: MoE layer {} (decoder layer {}), {} tokens, top-{}", l, L, req.tokens, k);
    auto layer = read_layer(*ms, L, E);
    if (!layer) return runtime_error(layer.error());
    const Tokens tok = random_tokens(rng, req.tokens, H, E, k);
    const auto ref = reference_outputs(*layer, tok, H, I);
    // The sum of w^2 over all three matrices of every expert, added once per form per layer, so
    // weight_err2 / weight_ref2 is each form's relative error.
    double ref2 = 0.0;
    for (const auto& x : layer->experts)
      for (const auto& m : x)
        for (uint16_t b : m.data) ref2 += static_cast<double>(bf16_to_f32(b)) * bf16_to_f32(b);

    std::optional<GgufLayer> gl;
    if (gguf) {
      auto g = gguf_layer(*gguf, L, E, H * I);
      if (!g) return runtime_error(g.error());
      gl = std::move(*g);
    }
    for (std::size_t fi = 0; fi < specs.size(); ++fi) {
      const Spec& sp = specs[fi];
      FidelityForm& form = rep.forms[fi];
      WeightStore store = layer_store(cfg, gs);
      std::vector<double> err2(E, 0.0);
      std::vector<std::string> errors(E);
      if (sp.kind == Spec::GgufNative) {
        // Name and bits come from expert 0's types. Gate and up count twice because the three
        // matrices have equal sizes, so this is their plain average.
        const GgmlType gu = gl->experts[0].type[0], dt = gl->experts[0].type[2];
        form.name = fmt::format("GGUF {}/{}", ggml_type_name(gu), ggml_type_name(dt));
        form.bits_per_weight = (2.0 * bits_of(gu) + bits_of(dt)) / 3.0;
        std::vector<std::optional<StoredExpert>> stored(E);
        pool::parallel_for(0, E, [&](std::size_t e) {
          const GgufExpertBlocks& b = gl->experts[e];
          for (int p = 0; p < 3; ++p) {
            std::vector<float> v(ggml_block_elems(b.type[p]) * (b.data[p].size() / ggml_block_bytes(b.type[p])));
            decode_blocks(b.type[p], b.data[p].data(), b.data[p].size() / ggml_block_bytes(b.type[p]), v.data());
            err2[e] += matrix_err2(layer->experts[e][p].data, std::span<const float>(v).first(H * I));
          }
          if (b.type[1] != b.type[0]) {
            errors[e] = "native GGUF experts need one type for gate and up";
            return;
          }
          stored[e] = stored_gguf_expert(b.type[0], b.data[0], b.data[1], b.type[2], b.data[2], H, I);
          if (!stored[e])
            errors[e] = fmt::format("GGUF types {}/{} have no native form", ggml_type_name(b.type[0]),
                                    ggml_type_name(b.type[2]));
        });
        // A lambda on the pool cannot return from the function, so failures are gathered per
        // expert, and the first one in expert order is reported afterwards.
        for (const auto& err : errors)
          if (!err.empty()) return runtime_error(err);
        // Every stored[e] is set here, since an expert without one has left an error above.
        store.experts_cpu.push_back(pack_layer(E, [&](std::size_t e) { return *stored[e]; }, std::nullopt));
      } else {
        // Both halves are INT4 by default, INT8 for the INT8 form, and for GGUF→CPU the widths
        // chosen for the file. The store's cpu_num_bits follows the gate/up width.
        unsigned w13 = 4, w2 = 4;
        if (sp.kind == Spec::Int8) w13 = w2 = 8;
        if (sp.kind == Spec::GgufCpu) w13 = widths.w13, w2 = widths.w2;
        const bool int4 = w13 == 4 || w2 == 4;
        const char* rule = int4 ? quantizer_name(sp.quantizer) : "";
        if (sp.kind == Spec::GgufCpu)
          form.name = fmt::format("GGUF→CPU INT{}/INT{}{}{}", w13, w2, int4 ? " " : "", rule);
        else
          form.name = fmt::format("INT{}{}{}", w13, int4 ? " " : "", rule);
        // Weight bits plus scale bits, with gate and up counted twice: w13 4, w2 8 and gs 128 give
        // (2 * 4.125 + 8.125) / 3 ≈ 5.46.
        form.bits_per_weight = (2.0 * (w13 + scale_bits) + (w2 + scale_bits)) / 3.0;
        RecordLayer records(E);
        store.cpu_num_bits = static_cast<uint8_t>(w13);
        pool::parallel_for(0, E, [&](std::size_t e) {
          const auto& m = layer->experts[e];
          ExpertWeights q;
          if (sp.kind == Spec::GgufCpu) {
            auto r = gguf_expert_quantized(gl->experts[e], I, H, gs, widths, sp.quantizer);
            if (!r) {
              errors[e] = r.error();
              return;
            }
            q = std::move(*r);
          } else if (w13 == 4) {
            q = {quantize_int4(m[0].data, I, H, gs, sp.quantizer), quantize_int4(m[1].data, I, H, gs, sp.quantizer),
                 quantize_int4(m[2].data, H, I, gs, sp.quantizer)};
          } else {
            q = {quantize_int8(m[0].data, I, H, gs), quantize_int8(m[1].data, I, H, gs), quantize_int8(m[2].data, H, I, gs)};
          }
          err2[e] = matrix_err2(m[0].data, q.gate) + matrix_err2(m[1].data, q.up) + matrix_err2(m[2].data, q.down);
          records[e] = cpu_layout_mixed(q);
        });
        for (const auto& err : errors)
          if (!err.empty()) return runtime_error(err);
        store.experts_cpu.push_back(
            pack_layer(E, [&](std::size_t e) { return stored_expert(records[e]); }, std::nullopt));
      }
      for (const auto& err : errors)
        if (!err.empty()) return runtime_error(err);
      for (double x : err2) form.weight_err2 += x;
      form.weight_ref2 += ref2;
      run_tokens(form, store, tok, ref);
    }
  }
  return rep;
}

}  // namespace talvek
