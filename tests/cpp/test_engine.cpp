// The worker's channel and the BF16 reduction.
#include <gtest/gtest.h>

#include <thread>

#include "core/channel.hpp"
#include "engine/engine.hpp"
#include "kernels/gate_logits.hpp"
#include "kernels/reduce.hpp"
#include "helpers.hpp"

using namespace talvek;

namespace {

// Three separate channels of capacity one: a full channel blocks the sender, closing one end ends
// the other's waits, and try_recv reports three distinct states.
TEST(Channel, BoundedFifoWithDisconnects) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.send(1));
  std::thread producer([&tx] { tx.send(2); });  // blocks until 1 is taken
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_EQ(rx.recv(), 2);
  tx.close();
  // With the sender closed and nothing buffered, recv returns an empty optional instead of
  // blocking.
  EXPECT_EQ(rx.recv(), std::nullopt);

  auto [tx2, rx2] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx2.send(5));
  std::thread blocked([&tx2] { EXPECT_FALSE(tx2.send(6)); });  // full, then the receiver goes
  // The pause lets the thread reach its blocking send on the full channel before the receiver
  // closes, so the close has to wake a waiting sender.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx2.close();
  blocked.join();
  EXPECT_FALSE(tx2.connected());

  auto [tx3, rx3] = Channel<int>::bounded(1);
  std::optional<int> v;
  EXPECT_EQ(rx3.try_recv(v), Channel<int>::Receiver::TryState::Empty);
  tx3.send(9);
  tx3.close();
  // A value sent before close is still delivered; Disconnected is reported only once the buffer is
  // drained.
  EXPECT_EQ(rx3.try_recv(v), Channel<int>::Receiver::TryState::Value);
  EXPECT_EQ(*v, 9);
  EXPECT_EQ(rx3.try_recv(v), Channel<int>::Receiver::TryState::Disconnected);
}

// serve_jobs runs on this thread and the results are read only after it returns, so the result
// channel needs room for all four answers or the loop would block forever.
TEST(Worker, EveryJobIsAnsweredAndFailuresKeepTheirKind) {
  auto [work_tx, work_rx] = Channel<MoeWork>::bounded(4);
  auto [result_tx, result_rx] = Channel<WorkResult>::bounded(4);
  for (uint64_t layer : {0, 1, 2, 3}) {
    MoeWork job;
    job.moe_layer_idx = layer;
    job.batch_size = 1;
    ASSERT_TRUE(work_tx.send(std::move(job)));
  }
  // Closing the work channel is what lets serve_jobs return after the fourth job.
  work_tx.close();
  serve_jobs(work_rx, result_tx, [](const MoeWork& job) -> std::vector<uint16_t> {
    // An internal_error keeps its exact message and the Internal kind, while a thrown
    // std::runtime_error becomes Runtime with a message that only has to contain the original
    // text.
    if (job.moe_layer_idx == 1) internal_error("assertion failed: a broken invariant");
    if (job.moe_layer_idx == 2) throw std::runtime_error("out of memory");
    return {static_cast<uint16_t>(job.moe_layer_idx)};
  });
  auto r0 = result_rx.recv(), r1 = result_rx.recv(), r2 = result_rx.recv(), r3 = result_rx.recv();
  ASSERT_TRUE(r0 && r1 && r2 && r3);
  EXPECT_EQ(**r0, std::vector<uint16_t>{0});
  ASSERT_FALSE(r1->has_value());
  EXPECT_EQ(r1->error().kind, ApiError::Kind::Internal);
  EXPECT_EQ(r1->error().msg, "assertion failed: a broken invariant");
  ASSERT_FALSE(r2->has_value());
  EXPECT_EQ(r2->error().kind, ApiError::Kind::Runtime);
  EXPECT_NE(r2->error().msg.find("out of memory"), std::string::npos);
  EXPECT_EQ(**r3, std::vector<uint16_t>{3});  // the loop went on after the failures
}

TEST(Reduce, Cases) {
  // One input: a bit copy, NaN payloads included.
  std::vector<uint16_t> nan = {0x7FC1, 0xFFFF, 0x3F80};
  std::vector<uint16_t> out(3, 0);
  const uint16_t* one[] = {nan.data()};
  Engine::reduce_sum_bf16(one, out.data(), 3);
  EXPECT_EQ(out, nan);
  // 1.0 + 2^-8 lies between two BF16 values and rounds to even (1.0).
  std::vector<uint16_t> a = {0x3F80}, b = {0x3B80}, r = {0};
  const uint16_t* two[] = {a.data(), b.data()};
  Engine::reduce_sum_bf16(two, r.data(), 1);
  EXPECT_EQ(r[0], 0x3F80);
  // No inputs: untouched.
  std::vector<uint16_t> keep = {0x1234};
  // An empty input list leaves the output untouched.
  Engine::reduce_sum_bf16({}, keep.data(), 1);
  EXPECT_EQ(keep[0], 0x1234);
}

TEST(Reduce, BlocksAndTailMatchTheScalarSumInInputOrder) {
  // Sizes below, at and above one block of 8, plus a large size that leaves a tail of 5 after
  // whole blocks of 8.
  for (std::size_t n : {13u, 8u, 7u, 8u * 7168 + 5}) {
    std::vector<std::vector<uint16_t>> in;
    for (int k = 0; k < 4; ++k) in.push_back(test::random_bf16(n, 10 + k, 3.0f));
    std::vector<const uint16_t*> ptrs;
    for (auto& v : in) ptrs.push_back(v.data());
    std::vector<uint16_t> want(n);
    ref::sum_bf16(ptrs.data(), ptrs.size(), want.data(), 0, n);
    test::for_each_isa([&](Isa isa) {
      std::vector<uint16_t> got(n);
      Engine::reduce_sum_bf16(ptrs, got.data(), n);
      EXPECT_EQ(got, want) << n << " " << isa_name(isa);
      // Element ranges that start and end inside blocks.
      std::vector<uint16_t> part(n, 0x5a5a);
      // The range covers [3, n-2) only. For n = 7 only elements 3 and 4 are written, and the
      // filler 0x5a5a must survive elsewhere.
      sum_bf16(ptrs.data(), ptrs.size(), part.data(), 3, n - 2);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(part[i], i < 3 || i >= n - 2 ? 0x5a5a : want[i]) << i;
    });
    // Every 997th element checks that the reference is a left-to-right float sum in input order,
    // rounded once to BF16.
    for (std::size_t i = 0; i < n; i += 997) {
      float s = 0.0f;
      for (auto& v : in) s = s + bf16_to_f32(v[i]);
      ASSERT_EQ(want[i], f32_to_bf16(s));
    }
    // The output may be one of the inputs.
    Engine::reduce_sum_bf16(ptrs, in[0].data(), n);
    EXPECT_EQ(in[0], want);
  }
}

}  // namespace

namespace {
// The vector path must reproduce the scalar reference's bits for several expert counts n,
// including 37, which is not a multiple of 8.
TEST(Router, GateLogitsVectorPathMatchesScalarOrder) {
  if (!isa_detected(Isa::Avx2)) GTEST_SKIP();
  for (std::size_t n : {4u, 8u, 37u, 128u}) {
    const std::size_t h = 96;
    const auto g = test::random_bf16(n * h, 3 + n);
    const auto x = test::random_bf16(h, 4);
    std::vector<float> a(n);
    ref::gate_logits(g.data(), x.data(), n, h, a.data());
    test::for_each_isa([&](Isa isa) {
      std::vector<float> b(n);
      gate_logits(g.data(), x.data(), n, h, b.data());
      for (std::size_t e = 0; e < n; ++e) ASSERT_TRUE(test::same_bits(a[e], b[e])) << n << " " << e << isa_name(isa);
    });
    // and the reference is the plain sum in increasing j
    float acc = 0.0f;
    // g is stored with row j holding the n experts' weights, so index j*n + 1 walks expert 1's
    // column.
    for (std::size_t j = 0; j < h; ++j) acc = acc + bf16_to_f32(g[j * n + 1]) * bf16_to_f32(x[j]);
    EXPECT_TRUE(test::same_bits(acc, a[1]));
  }
}
}  // namespace

namespace {
// An empty store passes the check. A store with only GPU experts fails as a Runtime error, and
// adding a CPU layer makes it pass again.
TEST(Engine, MarlinOnlyStoresAreRefusedByTheForwardPaths) {
  WeightStore st;
  EXPECT_TRUE(check_cpu_experts(st).has_value());  // nothing loaded: the layer forward reports it
  st.experts_gpu = MarlinExperts{.layers = 1, .experts = 2};
  auto r = check_cpu_experts(st);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "CPU experts not loaded");
  EXPECT_EQ(r.error().kind, ApiError::Kind::Runtime);
  st.experts_cpu.resize(1);
  EXPECT_TRUE(check_cpu_experts(st).has_value());
}

// Before a model is loaded or a worker started, each query returns an error naming what is missing
// instead of failing.
TEST(Engine, FreshEngineAnswersWithoutAModel) {
  Engine e(false, std::nullopt, false);
  EXPECT_FALSE(e.is_parallel());
  EXPECT_EQ(e.hidden_size().error().msg, "Model not loaded");
  EXPECT_EQ(e.sync_forward().error().msg, "Worker not started");
  EXPECT_EQ(e.plan_expert_range(0, std::nullopt, std::nullopt).error().msg, "Model not loaded");
  EXPECT_EQ(e.plan_shared(0).error().msg, "Model not loaded");
  EXPECT_FALSE(e.worker_running());
}
}  // namespace
