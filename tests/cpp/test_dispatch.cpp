// The one dispatch mechanism: with the kernels capped at each level, every
// operation runs the body of the most capable level that the cap, the
// processor and the operation's own rows allow, and nothing else; the cap
// governs every operation (the bandwidth probe's read alone measures the
// machine whatever the cap).
#include <gtest/gtest.h>

#include <functional>

#include "helpers.hpp"
#include "kernels/act_quant.hpp"
#include "kernels/batched_tiles.hpp"
#include "kernels/f16.hpp"
#include "kernels/gate_logits.hpp"
#include "kernels/ggml_tiles.hpp"
#include "kernels/gguf_matvec.hpp"
#include "kernels/mac_peak.hpp"
#include "kernels/matmul.hpp"
#include "kernels/matmul_batched.hpp"
#include "kernels/quantize_weights.hpp"
#include "kernels/reduce.hpp"
#include "kernels/stream_params.hpp"
#include "kernels/stream_read.hpp"
#include "kernels/weight_forms.hpp"

using namespace talvek;

namespace {

// One operation: the name of its table, the levels it has bodies for (as
// this test expects them, not read from the table), and a small call.
struct Op {
  const char* name;
  std::vector<Isa> levels;
  std::function<void()> call;
};

// The most capable of `levels` that the active features allow.
std::optional<Isa> expected_level(const std::vector<Isa>& levels) {
  for (Isa isa : kIsaFallback)
    for (Isa l : levels)
      if (l == isa && isa_active(isa)) return isa;
  return std::nullopt;
}

struct Fixture {
  // One-token and batched matmul: 128 x 64 INT4, group 32; the batch of 8
  // tokens (enough for every level's batched row) in a shape the AMX tiles
  // take (group 64, 64 columns).
  AVec<uint32_t> packed = test::random_ints<uint32_t>(16 * 64, 1, 0, 0xFFFFFFFFll);
  AVec<uint16_t> scales = AVec<uint16_t>(4 * 64, 0x3C00);
  AVec<int16_t> a = test::random_ints<int16_t>(8 * 128, 2, -1000, 1000);
  std::vector<float> sa = std::vector<float>(8 * 4, 1e-3f), out = std::vector<float>(8 * 64);
  // GGUF blocks: 2 rows of 256 values of every integer type (zero bytes are
  // valid blocks), an activation of 256.
  std::vector<uint8_t> blocks = std::vector<uint8_t>(2 * 8 * 144, 0);
  AVec<int16_t> xq = AVec<int16_t>(256, 3);
  AVec<float> xs = AVec<float>(8, 1.0f);
  AVec<int32_t> xsum = AVec<int32_t>(8, 96);
  std::vector<float> x32 = test::random_f32(256, 3);
  std::vector<uint16_t> bf = test::random_bf16(256, 4);
  std::vector<int16_t> q = std::vector<int16_t>(256);
  std::vector<float> qs = std::vector<float>(8);
  AVec<uint8_t> stream = AVec<uint8_t>(4096, 1);
};

std::vector<Op> ops(Fixture& f) {
  const std::vector<Isa> scalar_avx2 = {Isa::Scalar, Isa::Avx2};
  const auto gguf = [&f](GgmlType t) {
    return [&f, t] {
      const BlockActivation x{f.xq, f.xs, f.xsum};
      gguf_matvec_int({t, f.blocks, 2, 256}, x, std::span(f.out).first(2));
    };
  };
  const auto gguf_batched = [&f](GgmlType t) {
    return [&f, t] {
      const BlockBatch x{f.xq, f.xs, f.xsum, 1};
      gguf_matmul_int({t, f.blocks, 2, 256}, x, std::span(f.out).first(2));
    };
  };
  return {
      {"matmul", {Isa::Avx2, Isa::Avx2Vnni, Isa::Avx512, Isa::Avx512Vnni},
       [&f] {
         matmul({f.packed, std::span(f.scales).first(4 * 64), QBits::Int4, 128, 64, 32},
                {std::span(f.a).first(128), std::span(f.sa).first(4)}, std::span(f.out).first(64));
       }},
      {"matmul_batched", {Isa::Avx2, Isa::Avx2Vnni, Isa::Avx512, Isa::Avx512Vnni, Isa::Amx},
       [&f] {
         matmul_batched({f.packed, std::span(f.scales).first(2 * 64), QBits::Int4, 128, 64, 64},
                        {f.a, std::span(f.sa).first(16), 8}, std::span(f.out).first(8 * 64));
       }},
      {"cpu_matmul", {Isa::Avx2, Isa::Avx2Vnni, Isa::Avx512, Isa::Avx512Vnni, Isa::Amx},
       [&f] {
         const FormatRow& form = *cpu_form(4);
         AVec<uint8_t> tiles(packed_bytes(form, 128, 64, 64));
         const PackedMatrix m = repack(form,
                                       {{reinterpret_cast<const uint8_t*>(f.packed.data()), f.packed.size() * 4},
                                        {reinterpret_cast<const uint8_t*>(f.scales.data()), 2 * 64 * 2},
                                        128,
                                        64,
                                        64},
                                       tiles);
         QAct x;
         x.values = f.a;
         x.scales = std::span(f.sa).first(16);
         x.tokens = 8;
         cpu_matmul(m, x, m.all(), f.out.data(), 64);
       }},
      {"act_quant", scalar_avx2, [&f] { quantize_activation_int16(f.bf, 32, f.q, f.qs); }},
      {"silu_quantize", scalar_avx2,
       [&f] {
         std::vector<float> gate = f.x32;
         silu_quantize_int16(gate.data(), f.x32.data(), 256, 32, f.q.data(), f.qs.data());
       }},
      {"gguf_matvec.q8_0", {Isa::Avx2, Isa::Avx512}, gguf(GgmlType::Q8_0)},
      {"gguf_matvec.q4_0", {Isa::Avx2, Isa::Avx512, Isa::Avx512Vnni}, gguf(GgmlType::Q4_0)},
      {"gguf_matvec.q4_k", {Isa::Avx2, Isa::Avx512, Isa::Avx512Vnni}, gguf(GgmlType::Q4_K)},
      {"gguf_matmul.q8_0", {Isa::Avx2, Isa::Avx512, Isa::Avx512Vnni}, gguf_batched(GgmlType::Q8_0)},
      {"gguf_matmul.q4_0", {Isa::Avx2, Isa::Avx512, Isa::Avx512Vnni}, gguf_batched(GgmlType::Q4_0)},
      {"gguf_matmul.q4_k", {Isa::Avx2, Isa::Avx512, Isa::Avx512Vnni}, gguf_batched(GgmlType::Q4_K)},
      {"ggml_tiles", {Isa::Scalar, Isa::Avx2, Isa::Avx512, Isa::Avx512Vnni},
       [&f] {
         // 16 rows of Q4_K blocks in tiles (zero bytes are valid blocks).
         const FormatRow& form = *ggml_form(GgmlType::Q4_K);
         std::vector<uint8_t> tiles(16 * 144, 0);
         const PackedMatrix m = packed_view(form, tiles, 256, 16, 256);
         form.matvec(m, {.values = f.xq, .scales = f.xs, .sums = f.xsum, .f32 = {}, .tokens = 1}, m.all(),
                     f.out.data());
       }},
      {"f16_to_f32", scalar_avx2,
       [&f] { f16_to_f32_array(reinterpret_cast<const uint8_t*>(f.bf.data()), f.x32.data(), f.bf.size()); }},
      {"reduce_bf16", scalar_avx2,
       [&f] {
         const uint16_t* in[] = {f.bf.data(), f.bf.data()};
         std::vector<uint16_t> sum(256);
         sum_bf16(in, 2, sum.data(), 0, 256);
       }},
      {"gate_logits", scalar_avx2,
       [&f] {
         std::vector<float> logits(16);
         gate_logits(f.bf.data(), f.bf.data(), 16, 16, logits.data());
       }},
      {"mac_peak", {Isa::Avx2, Isa::Avx2Vnni, Isa::Avx512, Isa::Avx512Vnni},
       [] {
         uint64_t macs = 0;
         (void)mac_peak_loop(10, macs);
         EXPECT_GT(macs, 0u);
       }},
      {"quantize_weights", {Isa::Scalar, Isa::Avx2, Isa::Avx512},
       [&f] {
         std::vector<uint32_t> packed(2 * 16);
         std::vector<uint16_t> scales(2 * 4);
         quantize_int4_rows(f.bf.data(), 2, 128, 32, packed.data(), scales.data());
       }},
      {"quantize_weights", {Isa::Scalar, Isa::Avx2, Isa::Avx512},
       [&f] {
         std::vector<uint32_t> packed(2 * 16);
         std::vector<uint16_t> scales(2 * 4);
         quantize_int4_rows_mse(f.bf.data(), 2, 128, 32, packed.data(), scales.data());
       }},
  };
}

TEST(Dispatch, EveryOperationRunsAtTheLevelTheCapAllows) {
  Fixture f;
  std::vector<Isa> caps = test::vector_levels();
  caps.insert(caps.begin(), Isa::Scalar);
  for (Isa cap : caps) {
    set_isa_cap(cap);
    for (const Op& op : ops(f)) {
      const KernelOp* table = find_kernel_op(op.name);
      ASSERT_NE(table, nullptr) << op.name;
      table->reset_calls();
      const auto want = expected_level(op.levels);
      const std::string err = test::internal_error_of(op.call);
      for (std::size_t i = 0; i < kIsaCount; ++i) {
        const Isa isa = static_cast<Isa>(i);
        EXPECT_EQ(table->calls(isa) > 0, want == isa)
            << op.name << " under the cap " << isa_name(cap) << ": " << table->calls(isa) << " calls at "
            << isa_name(isa);
      }
      // Without a row that may run, the vector-only operations refuse (the
      // GGUF product falls back to the generic one).
      const bool refuses = !want && std::string(op.name).rfind("gguf", 0) != 0;
      EXPECT_EQ(err.empty(), !refuses) << op.name << " under " << isa_name(cap) << ": " << err;
      if (refuses) {
        EXPECT_EQ(err, "AVX2 + FMA required");
      }
    }
  }
  clear_isa_cap();
}

TEST(Dispatch, TheProbeReadsWithTheWidestLoadsWhateverTheCap) {
  Fixture f;
  const KernelOp* table = find_kernel_op("stream_read");
  ASSERT_NE(table, nullptr);
  Isa widest = Isa::Scalar;
  for (Isa isa : {Isa::Avx2, Isa::Avx512})
    if (isa_detected(isa)) widest = isa;
  for (Isa cap : {Isa::Scalar, Isa::Avx2, Isa::Amx}) {
    set_isa_cap(cap);
    table->reset_calls();
    EXPECT_EQ(stream_read(f.stream.data(), f.stream.size()), 0u);  // an even count of equal words
    EXPECT_EQ(table->calls(widest), 1u) << isa_name(cap);
  }
  clear_isa_cap();
}

TEST(Dispatch, CapsAreSetsOfFeatures) {
  for (std::size_t i = 0; i < kIsaCount; ++i) {
    const Isa isa = static_cast<Isa>(i);
    EXPECT_EQ(isa_from_name(isa_name(isa)), isa);
  }
  EXPECT_FALSE(isa_from_name("avx1024"));
  // AVX-VNNI is no step of a ladder: the AVX-512 levels leave it out, the
  // 256-bit VNNI level needs no AVX-512.
  EXPECT_FALSE(isa_needs(Isa::Avx512Vnni).contains(Feature::AvxVnni));
  EXPECT_FALSE(isa_needs(Isa::Avx2Vnni).contains(Feature::Avx512));
  if (isa_detected(Isa::Avx2Vnni) && isa_detected(Isa::Avx512Vnni)) {
    set_isa_cap(Isa::Avx512Vnni);
    EXPECT_FALSE(isa_active(Isa::Avx2Vnni));
    EXPECT_EQ(active_isa(), Isa::Avx512Vnni);
    set_isa_cap(Isa::Avx2Vnni);
    EXPECT_FALSE(isa_active(Isa::Avx512));
    EXPECT_EQ(active_isa(), Isa::Avx2Vnni);
  }
  set_isa_cap(Isa::Scalar);
  EXPECT_FALSE(vector_kernels_active());
  EXPECT_EQ(active_isa(), Isa::Scalar);
  clear_isa_cap();
  EXPECT_EQ(vector_kernels_active(), isa_detected(Isa::Avx2));
}

}  // namespace

namespace {

// The request distances change how the kernels read, never what they give.
TEST(StreamParams, DistancesChangeNoBits) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  const StreamParams before = stream_params();
  const size_t k = 512, n = 1536, gs = 128, tokens = 3;
  const auto packed = test::random_ints<uint32_t>((k / 8) * n, 7, 0, 0xFFFFFFFFll);
  AVec<uint16_t> scales((k / gs) * n, 0x3A80);
  const auto a = test::random_ints<int16_t>(tokens * k, 8, -30000, 30000);
  const std::vector<float> sa(tokens * (k / gs), 1e-3f);
  const QMatrix w{packed, scales, QBits::Int4, k, n, gs};
  std::vector<float> want1(n), want_batch(tokens * n);
  matmul_parallel(w, {std::span(a).first(k), std::span(sa).first(k / gs)}, want1);
  matmul_batched(w, {a, sa, tokens}, want_batch);
  for (uint32_t ahead : {0u, 1024u, 65536u}) {
    set_stream_params({ahead, ahead, ahead});
    std::vector<float> got1(n), got_batch(tokens * n);
    matmul_parallel(w, {std::span(a).first(k), std::span(sa).first(k / gs)}, got1);
    matmul_batched(w, {a, sa, tokens}, got_batch);
    for (size_t c = 0; c < n; ++c) ASSERT_TRUE(test::same_bits(got1[c], want1[c])) << ahead << " col " << c;
    for (size_t i = 0; i < tokens * n; ++i) ASSERT_TRUE(test::same_bits(got_batch[i], want_batch[i])) << ahead;
  }
  set_stream_params(before);
}

}  // namespace
