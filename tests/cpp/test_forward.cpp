// Expert and MoE-layer forward against a scalar reference built on the
// kernels' scalar references: bit for bit in serial, parallel and NUMA modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "compute/activation.hpp"
#include "compute/expert_schedule.hpp"
#include "compute/layer_forward.hpp"
#include "core/errors.hpp"
#include "core/pool.hpp"
#include "helpers.hpp"
#include "kernels/act_quant.hpp"
#include "kernels/matmul.hpp"
#include "weights/cpu_layout.hpp"
#include "weights/expert_layer.hpp"
#include "weights/quantize.hpp"

using namespace talvek;

namespace {

UnifiedExpertWeights make_expert(uint64_t hidden, uint64_t inter, uint64_t gs, unsigned bits, uint32_t seed,
                                 unsigned w2_bits = 0) {
  auto g = test::random_bf16(inter * hidden, seed, 0.05f), u = test::random_bf16(inter * hidden, seed + 1, 0.05f),
       d = test::random_bf16(hidden * inter, seed + 2, 0.05f);
  auto q = [&](unsigned b, const std::vector<uint16_t>& x, uint64_t rows, uint64_t cols) -> QuantWeight {
    if (b == 8) return quantize_int8(x, rows, cols, gs);
    return quantize_int4(x, rows, cols, gs);
  };
  if (w2_bits != 0 && w2_bits != bits)  // the mixed widths of experts taken from GGUF files
    return cpu_layout_mixed(
        {q(bits, g, inter, hidden), q(bits, u, inter, hidden), q(w2_bits, d, hidden, inter)});
  if (bits == 8)
    return cpu_layout_int8(
        {quantize_int8(g, inter, hidden, gs), quantize_int8(u, inter, hidden, gs), quantize_int8(d, hidden, inter, gs)});
  return cpu_layout_int4(
      {quantize_int4(g, inter, hidden, gs), quantize_int4(u, inter, hidden, gs), quantize_int4(d, hidden, inter, gs)});
}

struct StoreSpec {
  uint64_t hidden = 128, inter = 64, experts = 6, layers = 2, gs = 32, shared = 0;
  unsigned bits = 4, w2_bits = 0;  // w2_bits 0: the same as bits
  float limit = 0.0f, scaling = 1.0f;
  bool biases = false;
};

// The config of a test store of top-4 experts.
ModelConfig store_config(uint64_t hidden, uint64_t inter, uint64_t experts, uint64_t layers, uint64_t shared,
                         float scaling) {
  ModelConfig c;
  c.hidden_size = hidden;
  c.moe_intermediate_size = inter;
  c.n_routed_experts = experts;
  c.num_experts_per_tok = 4;
  c.num_hidden_layers = layers;
  c.n_shared_experts = shared;
  c.routed_scaling_factor = scaling;
  return c;
}

// A store and the records it was packed from (the reference computes on
// the records' stored layout).
struct TestModel {
  WeightStore store;
  std::vector<RecordLayer> records;
  std::vector<UnifiedExpertWeights> shared;
};

TestModel make_model(const StoreSpec& s, uint32_t seed = 1) {
  TestModel m;
  WeightStore& st = m.store;
  st.config = store_config(s.hidden, s.inter, s.experts, s.layers, s.shared, s.scaling);
  st.config.swiglu_limit = s.limit;
  st.config.swiglu_alpha = s.limit > 0 ? 1.702f : 0.0f;
  st.group_size = s.gs;
  for (uint64_t l = 0; l < s.layers; ++l) {
    RecordLayer layer;
    for (uint64_t e = 0; e < s.experts; ++e) {
      layer.push_back(make_expert(s.hidden, s.inter, s.gs, s.bits, seed++ * 3, s.w2_bits));
      if (s.biases) {
        layer.back().gate_bias = test::random_f32(s.inter, seed + 100, 0.1f);
        layer.back().up_bias = test::random_f32(s.inter, seed + 200, 0.1f);
        layer.back().down_bias = test::random_f32(s.hidden, seed + 300, 0.1f);
      }
    }
    std::optional<StoredExpert> shared;
    if (s.shared) {
      m.shared.push_back(make_expert(s.hidden, s.shared * s.inter, s.gs, s.bits, seed++ * 3, s.w2_bits));
      shared = stored_expert(m.shared.back());
    }
    st.experts_cpu.push_back(
        pack_layer(layer.size(), [&](std::size_t e) { return stored_expert(layer[e]); }, shared));
    for (uint64_t e = 0; e < s.experts; ++e) {
      st.experts_cpu.back().experts[e].gate_bias = layer[e].gate_bias;
      st.experts_cpu.back().experts[e].up_bias = layer[e].up_bias;
      st.experts_cpu.back().experts[e].down_bias = layer[e].down_bias;
    }
    m.records.push_back(std::move(layer));
  }
  return m;
}

// ---- the scalar reference of the layer forward, on the records' stored layout

QMatrix w13_matrix(const UnifiedExpertWeights& e) {
  return {e.w13_packed, e.w13_scales, *qbits_of(e.num_bits), e.hidden_size, 2 * e.intermediate_size, e.group_size};
}
QMatrix w2_matrix(const UnifiedExpertWeights& e) {
  return {e.w2_packed, e.w2_scales, *qbits_of(e.w2_bits), e.intermediate_size, e.hidden_size, e.group_size};
}

std::vector<float> ref_expert(const UnifiedExpertWeights& e, const std::vector<int16_t>& xq,
                              const std::vector<float>& xs, float limit, float alpha) {
  const uint64_t N = e.intermediate_size, K = e.hidden_size, gs = e.group_size;
  std::vector<float> gu(2 * N);
  ref::matmul_columns(w13_matrix(e), {xq, xs}, {0, 2 * N}, gu.data());
  if (e.gate_bias)
    for (uint64_t i = 0; i < N; ++i) gu[i] += (*e.gate_bias)[i];
  if (e.up_bias)
    for (uint64_t i = 0; i < N; ++i) gu[N + i] += (*e.up_bias)[i];
  std::vector<int16_t> aq(N);
  std::vector<float> as(N / gs);
  ref::swiglu_quantize(std::span(gu).first(N), std::span(gu).subspan(N), gs, limit, alpha, aq, as);
  std::vector<float> out(K);
  ref::matmul_columns(w2_matrix(e), {aq, as}, {0, K}, out.data());
  if (e.down_bias)
    for (uint64_t i = 0; i < K; ++i) out[i] += (*e.down_bias)[i];
  return out;
}

std::vector<float> ref_layer(const TestModel& m, uint64_t layer, const std::vector<uint16_t>& hidden,
                             const std::vector<uint64_t>& ids, const std::vector<float>& w, bool with_shared) {
  const WeightStore& st = m.store;
  const uint64_t h = st.config.hidden_size, gs = st.group_size;
  std::vector<int16_t> xq(h);
  std::vector<float> xs(h / gs);
  ref::quantize_int16(hidden.data(), h, gs, xq.data(), xs.data());
  std::vector<float> out(h, 0.0f);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto eo = ref_expert(m.records[layer][ids[i]], xq, xs, st.config.swiglu_limit, st.config.swiglu_alpha);
    for (uint64_t j = 0; j < h; ++j) out[j] = out[j] + eo[j] * w[i];
  }
  if (with_shared && layer < m.shared.size()) {
    const auto so = ref_expert(m.shared[layer], xq, xs, st.config.swiglu_limit, st.config.swiglu_alpha);
    for (uint64_t j = 0; j < h; ++j) out[j] = out[j] * st.config.routed_scaling_factor + so[j];
  }
  return out;
}

// ---- the played machine: two nodes of one CPU each

// The process's first two CPUs, node 0 and node 1 of the played machine
// (-1 where the process has fewer).
int g_played_cpu[2] = {-1, -1};

numa::Api played_two_nodes() {
  const auto allowed = numa::allowed_cpus();
  for (std::size_t i = 0; i < 2 && i < allowed.size(); ++i) g_played_cpu[i] = static_cast<int>(allowed[i]);
  numa::Api a;
  a.numa_available = [] { return 0; };
  a.numa_max_node = [] { return 1; };
  a.numa_num_configured_cpus = [] { return std::max(g_played_cpu[0], g_played_cpu[1]) + 1; };
  a.numa_node_of_cpu = [](int c) { return c == g_played_cpu[0] ? 0 : c == g_played_cpu[1] ? 1 : -1; };
  a.mbind = [](void*, unsigned long, int, const unsigned long*, unsigned long, unsigned) -> long { return 0; };
  a.loaded = true;
  return a;
}

// The played machine's teams, made before any test narrows the main thread's
// CPUs (they follow the process's mask, which is the main thread's); none on
// a host that lets the process run on fewer than two CPUs.
const numa::NodeTeams* played_teams() {
  static const std::optional<numa::NodeTeams> teams =
      numa::NodeTeams::create(numa::detect(played_two_nodes(), "/nonexistent"), numa::allowed_cpus());
  return teams ? &*teams : nullptr;
}

// The experts and weights of a batch of n_tok rows of topk slots: ids drawn
// from -1 ... experts - 1 (ids 1 and 2 only when `few`), row 1 all -1 (a row
// the GPU handles entirely) and id 3 twice in row 0.
std::pair<std::vector<int32_t>, std::vector<float>> random_choice(std::size_t n_tok, std::size_t topk,
                                                                  std::size_t experts, bool few, std::mt19937& rng) {
  std::vector<int32_t> ids(n_tok * topk);
  std::vector<float> w(n_tok * topk);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = few ? static_cast<int32_t>(1 + rng() % 2) : static_cast<int32_t>(rng() % (experts + 2)) - 2;
    if (ids[i] < -1) ids[i] = -1;
    w[i] = 0.05f + static_cast<float>(rng() % 100) * 0.01f;
  }
  for (std::size_t j = 0; j < topk; ++j) ids[1 * topk + j] = -1;
  ids[0] = ids[2] = 3;
  return {ids, w};
}

// Row t's non-negative ids and their weights, in slot order: what the
// one-token forward gets for that row.
std::pair<std::vector<uint64_t>, std::vector<float>> row_choice(const std::vector<int32_t>& ids,
                                                                const std::vector<float>& w, std::size_t t,
                                                                std::size_t topk) {
  std::vector<uint64_t> row_ids;
  std::vector<float> row_w;
  for (std::size_t j = 0; j < topk; ++j)
    if (ids[t * topk + j] >= 0) {
      row_ids.push_back(static_cast<uint64_t>(ids[t * topk + j]));
      row_w.push_back(w[t * topk + j]);
    }
  return {row_ids, row_w};
}

enum class Mode { Serial, Parallel, Numa };

LayerOptions options_of(Mode mode, bool with_shared, const numa::NumaExpertMap* map) {
  return {.with_shared = with_shared,
          .parallel = mode != Mode::Serial,
          .numa = mode == Mode::Numa ? map : nullptr,
          .teams = mode == Mode::Numa ? played_teams() : nullptr};
}

// The one-token forward.
std::vector<float> run(const WeightStore& st, LayerScratch& s, uint64_t layer, const std::vector<uint16_t>& hidden,
                       const std::vector<uint64_t>& ids, const std::vector<float>& w, Mode mode, bool with_shared) {
  std::vector<float> out(st.config.hidden_size, -1.0f);
  const auto map = numa::NumaExpertMap::create(st.experts_cpu.size(), st.config.n_routed_experts, 2);
  token_forward(st, layer, hidden, ids, w, out, s, options_of(mode, with_shared, &map));
  return out;
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(test::same_bits(a[i], b[i])) << what << " @" << i << ": " << a[i] << " vs " << b[i];
}

struct Case {
  const char* name;
  StoreSpec spec;
};

const Case kCases[] = {
    {"int4", {}},
    {"int8", {.bits = 8}},
    {"int4_shared", {.shared = 2, .scaling = 2.5f}},
    {"int8_shared", {.shared = 1, .bits = 8, .scaling = 1.5f}},
    {"clamped_biases", {.bits = 4, .limit = 7.0f, .biases = true}},
    {"clamped_int8_shared", {.shared = 1, .bits = 8, .limit = 3.0f, .biases = true}},
    {"inter_not_multiple_of_8", {.hidden = 64, .inter = 36, .gs = 4, .bits = 8}},
    {"wide_chunks", {.hidden = 640, .inter = 192, .experts = 4, .layers = 1, .gs = 64}},
    {"mixed_int4_w13_int8_w2", {.shared = 1, .bits = 4, .w2_bits = 8, .scaling = 2.0f}},
    {"mixed_int8_w13_int4_w2", {.bits = 8, .w2_bits = 4}},
};

class LayerForward : public ::testing::TestWithParam<Case> {};

TEST_P(LayerForward, AllModesMatchTheScalarReference) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const StoreSpec spec = GetParam().spec;
  const TestModel m = make_model(spec);
  const WeightStore& st = m.store;
  const std::vector<uint64_t> ids = {3, 0, 5 % spec.experts, 3};  // a repeated id is computed twice
  const std::vector<float> w = {0.4f, 0.3f, 0.2f, 0.1f};
  LayerScratch s = LayerScratch::create(st, true);
  for (uint64_t layer = 0; layer < spec.layers; ++layer) {
    const auto hidden = test::random_bf16(spec.hidden, 77 + layer);
    const auto want = ref_layer(m, layer, hidden, ids, w, true);
    test::for_each_isa([&](Isa) {
      expect_same_bits(run(st, s, layer, hidden, ids, w, Mode::Serial, true), want, "serial");
      expect_same_bits(run(st, s, layer, hidden, ids, w, Mode::Parallel, true), want, "parallel");
      expect_same_bits(run(st, s, layer, hidden, ids, w, Mode::Numa, true), want, "numa");
    });
  }
}

// A batch through the batched layer forward: every row carries the bits of
// the one-token forward on that row's non-negative ids (in slot order), in
// every mode; a row of -1 stays zero. Batches that use every expert run them
// side by side; batches of one or two experts split each expert's columns.
TEST_P(LayerForward, BatchedRowsMatchTheOneTokenForward) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const StoreSpec spec = GetParam().spec;
  const TestModel m = make_model(spec);
  const WeightStore& st = m.store;
  const std::size_t topk = 4, E = spec.experts;
  LayerScratch s = LayerScratch::create(st, true), bs = LayerScratch::create(st, true);
  const auto map = numa::NumaExpertMap::create(st.experts_cpu.size(), E, 2);
  std::mt19937 rng(11);
  for (std::size_t n_tok : {2u, 3u, 7u, 9u, 33u}) {
    for (bool few : {false, true}) {
      const auto [ids, w] = random_choice(n_tok, topk, E, few, rng);
      const uint64_t layer = n_tok % spec.layers;
      const auto hidden = test::random_bf16(n_tok * spec.hidden, 300 + n_tok);
      test::for_each_isa([&](Isa lvl) {
        for (Mode mode : {Mode::Serial, Mode::Parallel, Mode::Numa}) {
          std::vector<float> got(n_tok * spec.hidden, -1.0f);
          layer_forward(st, layer, n_tok, topk, hidden, ids, w, got, bs, options_of(mode, true, &map));
          for (std::size_t t = 0; t < n_tok; ++t) {
            const auto [row_ids, row_w] = row_choice(ids, w, t, topk);
            std::vector<float> want(spec.hidden, 0.0f);
            if (!row_ids.empty())
              want = run(st, s, layer, std::vector<uint16_t>(hidden.begin() + t * spec.hidden,
                                                             hidden.begin() + (t + 1) * spec.hidden),
                         row_ids, row_w, mode, true);
            const std::vector<float> row(got.begin() + t * spec.hidden, got.begin() + (t + 1) * spec.hidden);
            SCOPED_TRACE(::testing::Message() << isa_name(lvl) << " mode " << static_cast<int>(mode)
                                              << " tokens " << n_tok << " few " << few << " row " << t);
            expect_same_bits(row, want, "batched");
          }
        }
      });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LayerForward, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- native GGUF experts: the batched forward against the one-token one

struct GgufSpec {
  const char* name;
  GgmlType gate_up, down;
  uint64_t hidden = 256, inter = 256, shared = 0;
  float scaling = 1.0f;
  uint64_t experts = 6, layers = 2;
};

// An expert's blocks: gate, up, down.
using GgufBlocks = std::array<std::vector<uint8_t>, 3>;
GgufBlocks gguf_blocks(const GgufSpec& s, uint64_t inter, uint32_t seed) {
  const auto blocks = [](GgmlType t, uint64_t rows, uint64_t cols) { return rows * (cols / ggml_block_elems(t)); };
  return {test::random_ggml_blocks(s.gate_up, blocks(s.gate_up, inter, s.hidden), seed),
          test::random_ggml_blocks(s.gate_up, blocks(s.gate_up, inter, s.hidden), seed + 1),
          test::random_ggml_blocks(s.down, blocks(s.down, s.hidden, inter), seed + 2)};
}

WeightStore make_gguf_store(const GgufSpec& s) {
  WeightStore st;
  st.config = store_config(s.hidden, s.inter, s.experts, s.layers, s.shared, s.scaling);
  uint32_t seed = 1000;
  const auto stored = [&](const GgufBlocks& b, uint64_t inter) {
    return *stored_gguf_expert(s.gate_up, b[0], b[1], s.down, b[2], s.hidden, inter);
  };
  for (uint64_t l = 0; l < s.layers; ++l) {
    std::vector<GgufBlocks> layer;
    for (uint64_t e = 0; e < s.experts; ++e) layer.push_back(gguf_blocks(s, s.inter, seed += 3));
    std::optional<GgufBlocks> shared;
    if (s.shared) shared = gguf_blocks(s, s.shared * s.inter, seed += 3);
    std::optional<StoredExpert> sh;
    if (shared) sh = stored(*shared, s.shared * s.inter);
    st.experts_cpu.push_back(pack_layer(layer.size(), [&](std::size_t e) { return stored(layer[e], s.inter); }, sh));
  }
  return st;
}

// Types with the integer kernels and without (the generic product), alone and
// mixed as K-quant files mix them; a width that is no multiple of 32.
const GgufSpec kGgufCases[] = {
    {"q4_k", GgmlType::Q4_K, GgmlType::Q4_K},
    {"q4_0_q8_0_shared", GgmlType::Q4_0, GgmlType::Q8_0, 128, 96, 1, 2.5f},
    {"q8_0_q4_k", GgmlType::Q8_0, GgmlType::Q4_K},
    {"q4_k_q6_k_shared", GgmlType::Q4_K, GgmlType::Q6_K, 256, 256, 2, 1.5f},
    {"q5_k_q4_0", GgmlType::Q5_K, GgmlType::Q4_0},
    {"hidden_48", GgmlType::Q8_0, GgmlType::Q8_0, 48, 64},
};

class GgufLayerForward : public ::testing::TestWithParam<GgufSpec> {};

// Every row of a batch carries the bits of the one-token native forward on
// that row's non-negative ids in slot order, in every mode and at every level;
// a row of -1 stays zero; repeated ids within a row are computed twice.
// Batches over most experts run them side by side; batches of one or two
// experts split each expert's rows.
TEST_P(GgufLayerForward, BatchedRowsMatchTheOneTokenForward) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const GgufSpec spec = GetParam();
  const WeightStore st = make_gguf_store(spec);
  const std::size_t topk = 4, E = spec.experts, H = spec.hidden;
  LayerScratch one = LayerScratch::create(st, true), bs = LayerScratch::create(st, true);
  const auto map = numa::NumaExpertMap::create(st.experts_cpu.size(), E, 2);
  std::mt19937 rng(13);
  for (std::size_t n_tok : {2u, 3u, 9u, 33u}) {
    for (bool few : {false, true}) {
      const auto [ids, w] = random_choice(n_tok, topk, E, few, rng);
      const uint64_t layer = n_tok % spec.layers;
      const auto hidden = test::random_bf16(n_tok * H, 700 + n_tok);
      test::for_each_isa([&](Isa lvl) {
        // The one-token forward, serially, row by row.
        std::vector<float> want(n_tok * H, 0.0f);
        for (std::size_t t = 0; t < n_tok; ++t) {
          const auto [row_ids, row_w] = row_choice(ids, w, t, topk);
          if (row_ids.empty()) continue;
          token_forward(st, layer, std::span(hidden).subspan(t * H, H), row_ids, row_w,
                        std::span(want).subspan(t * H, H), one, options_of(Mode::Serial, true, nullptr));
        }
        for (Mode mode : {Mode::Serial, Mode::Parallel, Mode::Numa}) {
          std::vector<float> got(n_tok * H, -1.0f);
          layer_forward(st, layer, n_tok, topk, hidden, ids, w, got, bs, options_of(mode, true, &map));
          SCOPED_TRACE(::testing::Message() << isa_name(lvl) << " mode " << static_cast<int>(mode) << " tokens "
                                            << n_tok << " few " << few);
          expect_same_bits(got, want, "batched");
          for (std::size_t i = 0; i < H; ++i) ASSERT_EQ(got[H + i], 0.0f);
        }
      });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, GgufLayerForward, ::testing::ValuesIn(kGgufCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The chooser sends multi-token calls on a native store to the batched
// forward: the BF16 rows equal those of the one-token calls, rows of -1 stay
// zero, and a call of one expert for every row or of no ids at all works too.
TEST(GgufLayerForwardEdges, MultiTokenCallsTakeTheBatchedPath) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const WeightStore st = make_gguf_store(kGgufCases[1]);
  const uint64_t H = st.config.hidden_size, topk = 2;
  EXPECT_EQ(choose_layer_path(st, 1), LayerPath::OneToken);
  EXPECT_EQ(choose_layer_path(st, 2), LayerPath::Batched);
  LayerScratch s = LayerScratch::create(st, true);
  const struct {
    std::vector<int32_t> ids;
  } cases[] = {{{0, 3, -1, -1, 2, 2, 5, -1}}, {{-1, -1, -1, -1, -1, -1, -1, -1}}, {{4, -1, 4, -1, 4, -1, 4, -1}}};
  const std::vector<float> w = {0.7f, 0.3f, 0.5f, 0.5f, 0.4f, 0.6f, 1.0f, 2.0f};
  const auto hidden = test::random_bf16(4 * H, 31);
  for (const auto& c : cases) {
    for (bool parallel : {false, true}) {
      const LayerOptions o{true, parallel, nullptr};
      std::vector<uint16_t> batched(4 * H, 0xFFFF), single(4 * H, 0);
      tokens_forward(st, 0, hidden.data(), c.ids.data(), w.data(), 4, topk, batched.data(), s, o);
      for (uint64_t t = 0; t < 4; ++t)
        tokens_forward(st, 0, hidden.data() + t * H, c.ids.data() + t * topk, w.data() + t * topk, 1, topk,
                       single.data() + t * H, s, o);
      for (uint64_t j = 0; j < 4 * H; ++j) ASSERT_EQ(batched[j], single[j]) << "value " << j;
    }
  }
}

TEST(LayerForwardEdges, EmptyListGivesZerosOrTheSharedExpertAlone) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const TestModel m = make_model({.shared = 1, .scaling = 2.5f});
  LayerScratch s = LayerScratch::create(m.store, true);
  const auto hidden = test::random_bf16(128, 5);
  auto none = run(m.store, s, 0, hidden, {}, {}, Mode::Parallel, false);
  for (float v : none) EXPECT_EQ(v, 0.0f);
  auto shared_only = run(m.store, s, 0, hidden, {}, {}, Mode::Parallel, true);
  expect_same_bits(shared_only, ref_layer(m, 0, hidden, {}, {}, true), "shared only");
}

TEST(LayerForwardEdges, SharedScalingOnlyWithSharedExpert) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const TestModel m = make_model({.shared = 1, .scaling = 2.5f});
  LayerScratch s = LayerScratch::create(m.store, true);
  const auto hidden = test::random_bf16(128, 6);
  const auto routed = run(m.store, s, 0, hidden, {1, 2}, {0.5f, 0.5f}, Mode::Serial, false);
  const auto with = run(m.store, s, 0, hidden, {1, 2}, {0.5f, 0.5f}, Mode::Serial, true);
  const auto shared_only = run(m.store, s, 0, hidden, {}, {}, Mode::Serial, true);
  for (std::size_t j = 0; j < routed.size(); ++j) EXPECT_TRUE(test::same_bits(with[j], routed[j] * 2.5f + shared_only[j]));
}

// A scratch made for the model serves the decode path without allocating: a
// second call of the same shape finds every buffer where the first left it.
TEST(LayerForwardEdges, TheDecodePathAllocatesNothing) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const TestModel m = make_model({.shared = 1});
  LayerScratch s = LayerScratch::create(m.store, true);
  const auto hidden = test::random_bf16(128, 8);
  const std::vector<uint64_t> ids = {1, 2, 3, 4};
  const std::vector<float> w = {0.2f, 0.3f, 0.4f, 0.1f};
  run(m.store, s, 1, hidden, ids, w, Mode::Parallel, true);
  const auto where = [&] {
    std::vector<const void*> p = {s.input.values.data(), s.pair_out.data(), s.shared_out.data(),
                                  s.shared_task.gate_up.data(), s.groups.pair_token.data()};
    for (const ExpertTask& t : s.tasks) p.push_back(t.gate_up.data()), p.push_back(t.act.values.data());
    return p;
  };
  const auto before = where();
  expect_same_bits(run(m.store, s, 1, hidden, ids, w, Mode::Parallel, true), ref_layer(m, 1, hidden, ids, w, true),
                   "second call");
  EXPECT_EQ(where(), before);
}

TEST(LayerForwardEdges, FailuresLeaveTheScratchUsable) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const TestModel m = make_model({});
  const WeightStore& st = m.store;
  LayerScratch s = LayerScratch::create(st, true);
  const auto hidden = test::random_bf16(128, 10);
  for (Mode mode : {Mode::Serial, Mode::Parallel, Mode::Numa})
    EXPECT_NE(test::internal_error_of([&] { run(st, s, 0, hidden, {1, 6}, {0.5f, 0.5f}, mode, true); }).find("index out of bounds"),
              std::string::npos);
  EXPECT_NE(test::internal_error_of([&] { run(st, s, 2, hidden, {1}, {1.0f}, Mode::Serial, true); }).find("index out of bounds"),
            std::string::npos);
  EXPECT_NE(test::internal_error_of([&] { run(st, s, 0, hidden, {1, 2}, {1.0f}, Mode::Serial, true); }).find("left: 1"),
            std::string::npos);
  expect_same_bits(run(st, s, 0, hidden, {1}, {1.0f}, Mode::Serial, true), ref_layer(m, 0, hidden, {1}, {1.0f}, true), "after");
}

// A batch larger than a chunk runs chunk by chunk: the scratch holds one
// chunk's tokens, and the rows on either side of a chunk's end keep the
// one-token bits.
TEST(LayerForwardEdges, LargeBatchesRunInChunksOfBoundedScratch) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const TestModel m = make_model({.hidden = 64, .inter = 32, .layers = 1, .gs = 32});
  const WeightStore& st = m.store;
  const std::size_t n = kLayerChunkTokens + 3, topk = 2, H = 64;
  std::mt19937 rng(17);
  std::vector<int32_t> ids(n * topk);
  std::vector<float> w(n * topk, 0.5f);
  for (auto& id : ids) id = static_cast<int32_t>(rng() % 6);
  const auto hidden = test::random_bf16(n * H, 19);
  LayerScratch s = LayerScratch::create(st, true), one = LayerScratch::create(st, true);
  std::vector<float> out(n * H, -1.0f);
  layer_forward(st, 0, n, topk, hidden, ids, w, out, s, options_of(Mode::Parallel, true, nullptr));
  EXPECT_LE(s.pair_out.size(), kLayerChunkTokens * topk * H);
  EXPECT_LE(s.input.values.size(), kLayerChunkTokens * H);
  for (std::size_t t : {std::size_t{0}, kLayerChunkTokens - 1, kLayerChunkTokens, n - 1}) {
    const auto [row_ids, row_w] = row_choice(ids, w, t, topk);
    const std::vector<uint16_t> x(hidden.begin() + t * H, hidden.begin() + (t + 1) * H);
    const std::vector<float> row(out.begin() + t * H, out.begin() + (t + 1) * H);
    expect_same_bits(row, run(st, one, 0, x, row_ids, row_w, Mode::Serial, true), "row");
  }
}

// Each slot of a call counts once for its expert, in the call's layer, across
// chunks and in every mode; a call that fails on its ids counts nothing, and
// a call without counters touches none.
TEST(LayerForwardEdges, CountsEverySlotOnce) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const TestModel m = make_model({.hidden = 64, .inter = 32, .experts = 6, .layers = 2, .gs = 32, .shared = 1});
  const WeightStore& st = m.store;
  const std::size_t n = kLayerChunkTokens + 5, topk = 3, H = 64, E = 6;
  std::mt19937 rng(23);
  std::vector<int32_t> ids(n * topk);
  for (auto& id : ids) id = static_cast<int32_t>(rng() % (E + 1)) - 1;  // -1 and repeats included
  const std::vector<float> w(n * topk, 0.25f);
  const auto hidden = test::random_bf16(n * H, 29);
  std::vector<uint64_t> want(2 * E, 0);
  for (int32_t id : ids)
    if (id >= 0) want[E + static_cast<std::size_t>(id)] += 3;  // three calls on layer 1 below

  ExpertCounts counts(2, E), untouched(2, E);
  LayerScratch s = LayerScratch::create(st, true);
  std::vector<float> out(n * H);
  for (Mode mode : {Mode::Serial, Mode::Parallel, Mode::Numa}) {
    const auto map = numa::NumaExpertMap::create(2, E, 2);
    LayerOptions o = options_of(mode, true, &map);
    o.counts = &counts;
    o.shared_on_empty_rows = mode == Mode::Parallel;
    layer_forward(st, 1, n, topk, hidden, ids, w, out, s, o);
  }
  std::vector<uint64_t> got(2 * E, 0);
  counts.add_to(got);
  EXPECT_EQ(got, want);

  // One token: its slots as given, a repeat twice.
  LayerOptions o = options_of(Mode::Serial, true, nullptr);
  o.counts = &counts;
  token_forward(st, 0, std::span(hidden.data(), H), std::vector<uint64_t>{4, 4, 1}, std::vector<float>{1, 1, 1},
                std::span(out.data(), H), s, o);
  want[4] += 2;
  want[1] += 1;
  // A failing call: an id past the experts in the last token.
  std::vector<int32_t> bad = {0, 1, 2, 3, 4, static_cast<int32_t>(E)};
  EXPECT_NE(test::internal_error_of([&] {
              layer_forward(st, 0, 2, topk, std::span(hidden.data(), 2 * H), bad, std::span(w.data(), 2 * topk),
                            std::span(out.data(), 2 * H), s, o);
            }).find("index out of bounds"),
            std::string::npos);
  std::fill(got.begin(), got.end(), 0);
  counts.add_to(got);
  EXPECT_EQ(got, want);

  // Without counters nothing is counted anywhere.
  layer_forward(st, 0, 2, topk, std::span(hidden.data(), 2 * H), std::span(ids.data(), 2 * topk),
                std::span(w.data(), 2 * topk), std::span(out.data(), 2 * H), s, options_of(Mode::Serial, true, nullptr));
  std::vector<uint64_t> none(2 * E, 0);
  untouched.add_to(none);
  EXPECT_EQ(none, std::vector<uint64_t>(2 * E, 0));
  std::fill(got.begin(), got.end(), 0);
  counts.add_to(got);
  EXPECT_EQ(got, want);
}

// A record of a width the kernels have no form for never reaches the store.
TEST(LayerForwardEdges, UnsupportedBitWidth) {
  TestModel m = make_model({.layers = 1});
  m.records[0][1].num_bits = 5;
  m.records[0][2].w2_bits = 3;
  EXPECT_EQ(test::internal_error_of([&] { stored_expert(m.records[0][1]); }), "Unsupported num_bits: 5");
  EXPECT_EQ(test::internal_error_of([&] { stored_expert(m.records[0][2]); }), "Unsupported w2_bits: 3");
}

TEST(LayerForwardEdges, ClampedActivationUsesTheLimits) {
  // limit 7: gate 10 -> 7, up -9 -> -7 (so up + 1 = -6)
  const float limit = 7.0f, alpha = 1.702f;
  const float g = std::min(10.0f, limit), u = std::max(-limit, std::min(-9.0f, limit));
  EXPECT_EQ(g, 7.0f);
  EXPECT_EQ(u + 1.0f, -6.0f);
  const float h = ((1.0f / (exp_approx(-alpha * g) + 1.0f)) * g) * (u + 1.0f);
  EXPECT_NEAR(h, 7.0f / (1.0f + std::exp(-alpha * 7.0f)) * -6.0f, 1e-3f);
}

// ---- NUMA teams, on the played machine of two nodes of one CPU each

// Two parties that each wait for the other to arrive: both return true only
// if both were running at once. The 30 s bound is reached only by a fault
// (one party never comes, or the same thread was to play both).
class Rendezvous {
 public:
  bool meet(int side) {
    std::unique_lock l(mu_);
    arrived_[side] = true;
    cv_.notify_all();
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return arrived_[1 - side]; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_[2] = {false, false};
};

// The calling thread pinned to one CPU, as a host may pin its own; given back
// its CPUs at the end.
class CallerPinned {
 public:
  explicit CallerPinned(int cpu) {
    pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
    CPU_ZERO(&pinned_);
    CPU_SET(cpu, &pinned_);
    ok_ = pthread_setaffinity_np(pthread_self(), sizeof pinned_, &pinned_) == 0;
  }
  ~CallerPinned() { pthread_setaffinity_np(pthread_self(), sizeof before_, &before_); }
  bool ok() const { return ok_; }
  // The caller's CPUs are still the one it was pinned to.
  bool unchanged() const {
    cpu_set_t now;
    pthread_getaffinity_np(pthread_self(), sizeof now, &now);
    return CPU_EQUAL(&now, &pinned_);
  }

 private:
  cpu_set_t before_, pinned_;
  bool ok_ = false;
};

struct TaskRecord {
  int cpu = -1;
  std::thread::id thread;
  std::size_t worker = 0;
  bool ran = false;
};

// The proportional spread of the pool's threads over the nodes' CPUs, and
// the teams of a machine where a node has no CPU the process may run on.
TEST(NumaTeams, ThreadsFollowTheCpusTheProcessMayRunOn) {
  using V = std::vector<std::size_t>;
  const auto spread = [](V cpus, std::size_t total) { return pool::spread_threads(cpus, total); };
  EXPECT_EQ(spread({1, 1}, 2), (V{1, 1}));
  EXPECT_EQ(spread({3, 1}, 4), (V{3, 1}));
  EXPECT_EQ(spread({2, 2}, 5), (V{3, 2}));
  EXPECT_EQ(spread({64, 32}, 48), (V{32, 16}));
  EXPECT_EQ(spread({1, 1, 1}, 2), (V{1, 1, 1}));  // no team without a thread
  EXPECT_EQ(spread({4, 4}, 16), (V{8, 8}));       // more threads than CPUs, still in proportion
  if (played_teams() == nullptr) GTEST_SKIP() << "the process may run on fewer than two CPUs";
  const uint64_t c0 = static_cast<uint64_t>(g_played_cpu[0]), c1 = static_cast<uint64_t>(g_played_cpu[1]);
  numa::NumaTopology topo;
  topo.num_nodes = 3;
  topo.node_cpus = {{c0}, {5000}, {c1}};  // node 1's CPU is not the process's
  topo.node_free_bytes = {0, 0, 0};
  const auto teams = numa::NodeTeams::create(topo, std::vector<uint64_t>{c0, c1});
  ASSERT_TRUE(teams);
  ASSERT_EQ(teams->teams->size(), 2u);
  EXPECT_EQ(teams->team_of_node, (V{0, 1, 1}));
  EXPECT_EQ(teams->teams->cpus(0), std::vector<int>{g_played_cpu[0]});
  EXPECT_EQ(teams->teams->cpus(1), std::vector<int>{g_played_cpu[1]});
  EXPECT_EQ(teams->teams->threads(0) + teams->teams->threads(1), std::max<std::size_t>(2, pool::num_threads()));
  EXPECT_FALSE(teams->steal);
  // One node with CPUs: no teams, the pool as it is.
  topo.node_cpus = {{c0}, {5000}, {6000}};
  EXPECT_FALSE(numa::NodeTeams::create(topo, std::vector<uint64_t>{c0, c1}));
}

// Every expert task of node n runs on node n's CPU, on a worker number no
// other node's task uses, never on the calling thread, whose CPUs stay what
// its owner set; and the two nodes' tasks run at the same time: the first
// task of each node waits for the other node's first task to start.
TEST(NumaTeams, EachNodesExpertsRunOnItsCpuAndTheNodesRunAtOnce) {
  const numa::NodeTeams* teams = played_teams();
  if (teams == nullptr) GTEST_SKIP() << "the process may run on fewer than two CPUs";
  const auto map = numa::NumaExpertMap::create(2, 8, 2);
  const ExpertSchedule s{.parallel = true, .numa = &map, .teams = teams, .layer = 1};
  CallerPinned caller(g_played_cpu[0]);
  ASSERT_TRUE(caller.ok());
  const std::vector<std::vector<uint64_t>> calls = {{0, 1, 2, 3, 4, 5, 6, 7, 3}, {5, 2}, {1, 6, 3, 0, 7}};
  for (int round = 0; round < 10; ++round) {
    const auto& experts = calls[round % calls.size()];
    const std::size_t workers = schedule_workers(experts, s);
    std::vector<TaskRecord> rec(experts.size());
    Rendezvous rendezvous;
    std::atomic<bool> first[2] = {false, false};
    bool met[2] = {false, false};
    run_experts(experts, s, [&](std::size_t item, std::size_t worker, bool) {
      const int node = static_cast<int>(experts[item] % 2);
      rec[item] = {sched_getcpu(), std::this_thread::get_id(), worker, true};
      if (!first[node].exchange(true)) met[node] = rendezvous.meet(node);
    });
    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_TRUE(met[0] && met[1]) << "the two nodes' tasks did not run at once";
    std::map<std::size_t, uint64_t> node_of_worker;
    for (std::size_t i = 0; i < experts.size(); ++i) {
      const uint64_t node = experts[i] % 2;
      ASSERT_TRUE(rec[i].ran) << "item " << i;
      EXPECT_EQ(rec[i].cpu, g_played_cpu[node]) << "expert " << experts[i] << " ran off its node";
      EXPECT_NE(rec[i].thread, std::this_thread::get_id()) << "the calling thread ran an expert";
      EXPECT_LT(rec[i].worker, workers);
      EXPECT_EQ(node_of_worker.emplace(rec[i].worker, node).first->second, node)
          << "worker " << rec[i].worker << " served both nodes";
    }
    EXPECT_TRUE(caller.unchanged()) << "the calling thread's CPUs changed";
  }
}

// A failing expert's exception reaches the caller once every team is done,
// and the teams serve the next call.
TEST(NumaTeams, AFailingExpertReachesTheCallerAndTheTeamsServeOn) {
  const numa::NodeTeams* teams = played_teams();
  if (teams == nullptr) GTEST_SKIP() << "the process may run on fewer than two CPUs";
  const auto map = numa::NumaExpertMap::create(1, 6, 2);
  const ExpertSchedule s{.parallel = true, .numa = &map, .teams = teams};
  const std::vector<uint64_t> experts = {0, 1, 2, 3, 4, 5};
  std::atomic<int> ran{0};
  EXPECT_NE(test::internal_error_of([&] {
              run_experts(experts, s, [&](std::size_t item, std::size_t, bool) {
                ran++;
                TALVEK_CHECK(experts[item] != 3, "expert {} fails", experts[item]);
              });
            }).find("expert 3 fails"),
            std::string::npos);
  ran = 0;
  run_experts(experts, s, [&](std::size_t, std::size_t, bool) { ran++; });
  EXPECT_EQ(ran.load(), 6);
}

// The layer forward on teams gives every token the bits of the one-node
// forward and of the scalar reference: one token and batches (whole experts
// per thread and experts split over a team), CPU-layout stores of each width,
// with a shared expert, biases and the clamped activation.
TEST(NumaTeams, CpuLayoutBitsEqualTheOneNodeForward) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  if (played_teams() == nullptr) GTEST_SKIP() << "the process may run on fewer than two CPUs";
  for (const Case& c : {kCases[0], kCases[3], kCases[5], kCases[8]}) {
    SCOPED_TRACE(c.name);
    const TestModel m = make_model(c.spec);
    const WeightStore& st = m.store;
    const std::size_t topk = 4, H = c.spec.hidden;
    const auto map = numa::NumaExpertMap::create(st.experts_cpu.size(), c.spec.experts, 2);
    LayerScratch one = LayerScratch::create(st, true), teams = LayerScratch::create(st, true);
    std::mt19937 rng(23);
    test::for_each_isa([&](Isa lvl) {
      SCOPED_TRACE(isa_name(lvl));
      for (const std::vector<uint64_t>& ids : {std::vector<uint64_t>{3, 0, 5, 3}, {1, 2, 4, 5}, {4}, {}}) {
        const std::vector<float> w = {0.4f, 0.3f, 0.2f, 0.1f};
        const std::vector<float> wk(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(ids.size()));
        const auto hidden = test::random_bf16(H, 91 + ids.size());
        const auto want = run(st, one, 1, hidden, ids, wk, Mode::Parallel, true);
        expect_same_bits(want, ref_layer(m, 1, hidden, ids, wk, true), "one node");
        expect_same_bits(run(st, teams, 1, hidden, ids, wk, Mode::Numa, true), want, "teams, one token");
      }
      for (std::size_t n_tok : {2u, 9u, 33u})
        for (bool few : {false, true}) {
          const auto [ids, w] = random_choice(n_tok, topk, c.spec.experts, few, rng);
          const auto hidden = test::random_bf16(n_tok * H, 500 + n_tok);
          std::vector<float> want(n_tok * H, -1.0f), got(n_tok * H, -2.0f);
          layer_forward(st, 0, n_tok, topk, hidden, ids, w, want, one, options_of(Mode::Parallel, true, &map));
          layer_forward(st, 0, n_tok, topk, hidden, ids, w, got, teams, options_of(Mode::Numa, true, &map));
          SCOPED_TRACE(::testing::Message() << "tokens " << n_tok << " few " << few);
          expect_same_bits(got, want, "teams, batched");
        }
    });
  }
}

// The same for stores of native GGUF experts.
TEST(NumaTeams, NativeGgufBitsEqualTheOneNodeForward) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  if (played_teams() == nullptr) GTEST_SKIP() << "the process may run on fewer than two CPUs";
  for (const GgufSpec& spec : {kGgufCases[0], kGgufCases[1], kGgufCases[3]}) {
    SCOPED_TRACE(spec.name);
    const WeightStore st = make_gguf_store(spec);
    const std::size_t topk = 4, H = spec.hidden;
    const auto map = numa::NumaExpertMap::create(st.experts_cpu.size(), spec.experts, 2);
    LayerScratch one = LayerScratch::create(st, true), teams = LayerScratch::create(st, true);
    std::mt19937 rng(29);
    test::for_each_isa([&](Isa lvl) {
      SCOPED_TRACE(isa_name(lvl));
      for (const std::vector<uint64_t>& ids : {std::vector<uint64_t>{3, 0, 5, 3}, {1, 2, 4, 5}, {4}}) {
        const std::vector<float> w = {0.4f, 0.3f, 0.2f, 0.1f};
        const std::vector<float> wk(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(ids.size()));
        const auto hidden = test::random_bf16(H, 61 + ids.size());
        expect_same_bits(run(st, teams, 1, hidden, ids, wk, Mode::Numa, true),
                         run(st, one, 1, hidden, ids, wk, Mode::Parallel, true), "teams, one token");
      }
      for (std::size_t n_tok : {2u, 9u, 33u})
        for (bool few : {false, true}) {
          const auto [ids, w] = random_choice(n_tok, topk, spec.experts, few, rng);
          const auto hidden = test::random_bf16(n_tok * H, 800 + n_tok);
          std::vector<float> want(n_tok * H, -1.0f), got(n_tok * H, -2.0f);
          layer_forward(st, 0, n_tok, topk, hidden, ids, w, want, one, options_of(Mode::Parallel, true, &map));
          layer_forward(st, 0, n_tok, topk, hidden, ids, w, got, teams, options_of(Mode::Numa, true, &map));
          SCOPED_TRACE(::testing::Message() << "tokens " << n_tok << " few " << few);
          expect_same_bits(got, want, "teams, batched");
        }
    });
  }
}

// An expert split over its team (fewer experts than team threads) runs its
// kernels' loops on that team's threads only, which see the team's thread
// count as the pool's. Asks for a pool of four threads (two per team) before
// anything fixes it; where something already has (all tests in one
// process), the teams may have one thread each and the check is on what
// they have.
TEST(NumaTeams, ASplitExpertsLoopsStayOnItsTeam) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  pool::request_threads(4);
  const numa::NodeTeams* teams = played_teams();
  if (teams == nullptr) GTEST_SKIP() << "the process may run on fewer than two CPUs";
  const auto map = numa::NumaExpertMap::create(1, 6, 2);
  const ExpertSchedule s{.parallel = true, .numa = &map, .teams = teams};
  const std::vector<uint64_t> experts = {4, 1};  // one per node
  std::mutex mu;
  std::map<int, std::set<int>> cpus_of_node;  // CPUs the loops of each node's expert ran on
  std::map<int, std::size_t> threads_seen;
  run_experts(experts, s, [&](std::size_t item, std::size_t, bool split) {
    const int node = static_cast<int>(experts[item] % 2);
    const std::size_t team_threads = teams->teams->threads(teams->team_of_node[node]);
    EXPECT_EQ(split, team_threads > 1);
    {
      std::lock_guard l(mu);
      threads_seen[node] = pool::num_threads();
    }
    pool::parallel_for(0, 64, [&](std::size_t) {
      const int cpu = sched_getcpu();
      std::lock_guard l(mu);
      cpus_of_node[node].insert(cpu);
    });
  });
  for (int node : {0, 1}) {
    EXPECT_EQ(cpus_of_node[node], std::set<int>{g_played_cpu[node]}) << "node " << node;
    EXPECT_EQ(threads_seen[node], teams->teams->threads(teams->team_of_node[node])) << "node " << node;
  }
  // The bits of the one-node forward, one token and a batch of one expert per node.
  const TestModel m = make_model({.layers = 1, .shared = 1, .scaling = 2.0f});
  LayerScratch one = LayerScratch::create(m.store, true), ts = LayerScratch::create(m.store, true);
  const auto hidden = test::random_bf16(4 * 128, 41);
  const std::vector<uint16_t> x(hidden.begin(), hidden.begin() + 128);
  expect_same_bits(run(m.store, ts, 0, x, {4, 1}, {0.6f, 0.4f}, Mode::Numa, true),
                   ref_layer(m, 0, x, {4, 1}, {0.6f, 0.4f}, true), "one token");
  const std::vector<int32_t> ids = {4, 1, 1, -1, 4, 4, -1, 1};
  const std::vector<float> w = {0.5f, 0.5f, 1.0f, 0.0f, 0.3f, 0.7f, 0.0f, 2.0f};
  std::vector<float> want(4 * 128), got(4 * 128);
  layer_forward(m.store, 0, 4, 2, hidden, ids, w, want, one, options_of(Mode::Parallel, true, &map));
  layer_forward(m.store, 0, 4, 2, hidden, ids, w, got, ts, options_of(Mode::Numa, true, &map));
  expect_same_bits(got, want, "batched");
}

// A host that pins its thread keeps it pinned through layer forwards on teams.
TEST(NumaTeams, TheCallerIsNeverPinned) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  if (played_teams() == nullptr) GTEST_SKIP() << "the process may run on fewer than two CPUs";
  const TestModel m = make_model({.shared = 1});
  const WeightStore& st = m.store;
  LayerScratch s = LayerScratch::create(st, true);
  const auto map = numa::NumaExpertMap::create(st.experts_cpu.size(), 6, 2);
  for (int cpu : g_played_cpu) {
    CallerPinned caller(cpu);
    ASSERT_TRUE(caller.ok());
    for (int round = 0; round < 10; ++round) {
      const auto hidden = test::random_bf16(128, 9 + round);
      const std::vector<uint64_t> ids = {1, 2, 4, 5};
      const std::vector<float> w = {0.3f, 0.3f, 0.2f, 0.2f};
      expect_same_bits(run(st, s, 0, hidden, ids, w, Mode::Numa, true), ref_layer(m, 0, hidden, ids, w, true), "teams");
      std::vector<float> out(3 * 128);
      const std::vector<int32_t> bids = {0, 1, 2, 3, 4, 5, 1, 3, 5, 0, -1, 2};
      const std::vector<float> bw(12, 0.25f);
      layer_forward(st, 1, 3, 4, test::random_bf16(3 * 128, round), bids, bw, out, s, options_of(Mode::Numa, true, &map));
      ASSERT_TRUE(caller.unchanged()) << "pinned to " << cpu << ", round " << round;
    }
  }
}

// With stealing asked for, a team out of its node's experts takes the other
// node's: the first of node 1's experts to start waits until every other
// expert of the call is done, which the one thread of node 1's team cannot
// do alone. The bits stay those of the one-node forward.
TEST(NumaTeams, StealingIsASwitch) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const numa::NodeTeams* played = played_teams();
  if (played == nullptr) GTEST_SKIP() << "the process may run on fewer than two CPUs";
  numa::NodeTeams stealing = *played;
  stealing.steal = true;
  const auto map = numa::NumaExpertMap::create(1, 12, 2);
  const ExpertSchedule s{.parallel = true, .numa = &map, .teams = &stealing};
  const std::vector<uint64_t> experts = {1, 0, 3, 5, 7, 9};  // node 0: expert 0 only
  const std::size_t workers = schedule_workers(experts, s);
  for (int round = 0; round < 5; ++round) {
    std::vector<TaskRecord> rec(experts.size());
    std::mutex mu;
    std::condition_variable cv;
    std::size_t done = 0;
    std::atomic<bool> first{false};
    bool all_done = false;
    run_experts(experts, s, [&](std::size_t item, std::size_t worker, bool split) {
      EXPECT_FALSE(split);
      rec[item] = {sched_getcpu(), std::this_thread::get_id(), worker, true};
      std::unique_lock l(mu);
      if (experts[item] % 2 == 1 && !first.exchange(true))
        all_done = cv.wait_for(l, std::chrono::seconds(30), [&] { return done == experts.size() - 1; });
      else
        ++done, cv.notify_all();
    });
    EXPECT_TRUE(all_done) << "round " << round << ": node 1's other experts never ran";
    std::map<std::size_t, int> cpu_of_worker;
    int stolen = 0;
    for (std::size_t i = 0; i < experts.size(); ++i) {
      ASSERT_TRUE(rec[i].ran);
      EXPECT_LT(rec[i].worker, workers);
      EXPECT_EQ(cpu_of_worker.emplace(rec[i].worker, rec[i].cpu).first->second, rec[i].cpu);
      stolen += experts[i] % 2 == 1 && rec[i].cpu == g_played_cpu[0];
    }
    if (played->teams->threads(1) == 1) EXPECT_GT(stolen, 0) << "round " << round;
  }
  // Bits as on one node.
  const TestModel m = make_model({.experts = 12, .layers = 1});
  LayerScratch one = LayerScratch::create(m.store, true), teams = LayerScratch::create(m.store, true);
  std::mt19937 rng(31);
  const auto [ids, w] = random_choice(9, 4, 12, false, rng);
  const auto hidden = test::random_bf16(9 * 128, 3);
  std::vector<float> want(9 * 128), got(9 * 128);
  layer_forward(m.store, 0, 9, 4, hidden, ids, w, want, one, options_of(Mode::Parallel, true, &map));
  LayerOptions o = options_of(Mode::Numa, true, &map);
  o.teams = &stealing;
  layer_forward(m.store, 0, 9, 4, hidden, ids, w, got, teams, o);
  expect_same_bits(got, want, "stealing");
}

}  // namespace
