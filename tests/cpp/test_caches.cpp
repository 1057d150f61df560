// Cache files: size formulas, record round trips and the loader's checks, on
// files written here record by record.
#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "helpers.hpp"
#include "weights/build_lock.hpp"
#include "weights/cache_io.hpp"
#include "weights/caches.hpp"
#include "weights/expert_layer.hpp"
#include "weights/gguf_cache.hpp"
#include "weights/marlin.hpp"
#include "weights/quantize.hpp"

using namespace talvek;
namespace fs = std::filesystem;

namespace {

// Four MoE layers (num_hidden_layers 5 minus first_k_dense_replace 1), three routed experts each
// and, while shared is nonzero, a shared expert whose width is shared times the intermediate size
// of 32.
ModelConfig small_config(uint64_t shared = 1) {
  ModelConfig c;
  c.hidden_size = 64;
  c.moe_intermediate_size = 32;
  c.n_routed_experts = 3;
  c.num_experts_per_tok = 2;
  c.num_hidden_layers = 5;
  c.first_k_dense_replace = 1;
  c.n_shared_experts = shared;
  return c;
}

// An expert whose every array holds a recognisable pattern (layer, expert).
UnifiedExpertWeights patterned(uint64_t h, uint64_t x, uint64_t gs, unsigned bits, uint32_t tag) {
  // Every element of an array holds one value: the tag for w13 and tag + 1 for w2, with scales cut
  // to 16 bits. A load can then tell which record it got; layer 2, expert 1 (tag 201) reads back
  // 201 in w13 and 202 in w2.
  UnifiedExpertWeights u;
  u.w13_packed.assign(counts::w13_packed(h, x, bits), tag);
  u.w13_scales.assign(counts::w13_scales(h, x, gs), static_cast<uint16_t>(tag));
  u.w2_packed.assign(counts::w2_packed(h, x, bits), tag + 1);
  u.w2_scales.assign(counts::w2_scales(h, x, gs), static_cast<uint16_t>(tag + 1));
  return u;
}

// A scratch directory per object that is created in the constructor and removed whole in the
// destructor, so no case sees another's file.
struct CacheFile {
  // The process id keeps concurrent test processes apart, and the static counter keeps apart the
  // objects within one process.
  fs::path dir = fs::temp_directory_path() / fmt::format("talvek_cache_{}_{}", ::getpid(), n()++);
  std::string path = (dir / "experts_cpu_int4_g32.bin").string();
  static int& n() {
    static int c = 0;
    return c;
  }
  CacheFile() { fs::create_directories(dir); }
  ~CacheFile() { fs::remove_all(dir); }

  // Writes the header as given, even a deliberately broken one, then every routed record in
  // layer-major order, then the shared records, one per layer. The hash argument plays no part;
  // only the header carries a hash.
  void write(const ModelConfig& c, uint64_t gs, unsigned bits, uint64_t hash, CacheHeader h) {
    auto w = BufferedWriter::create(path);
    ASSERT_TRUE(w);
    const auto b = h.encode();
    ASSERT_TRUE(w->write(b.data(), b.size()));
    // The file holds only the MoE layers; the dense leading layers have no records.
    const uint64_t layers = c.num_hidden_layers - c.first_k_dense_replace;
    for (uint64_t l = 0; l < layers; ++l)
      for (uint64_t e = 0; e < c.n_routed_experts; ++e)
        ASSERT_TRUE(write_expert_record(*w, patterned(c.hidden_size, c.moe_intermediate_size, gs, bits, 100 * l + e)));
    // Shared records follow all the routed ones rather than sitting inside each layer, so a
    // partial load must find them in a region of their own.
    if (c.n_shared_experts) {
      for (uint64_t l = 0; l < layers; ++l)
        ASSERT_TRUE(write_expert_record(
            *w, patterned(c.hidden_size, c.n_shared_experts * c.moe_intermediate_size, gs, bits, 1000 + l)));
    }
    ASSERT_TRUE(w->close());
    (void)hash;
  }
};

// tail packs the shared expert count into its low 32 bits and the bit width into the high 32: one
// shared expert at INT4 gives 1 | 4 << 32. No quantizer bits are set, and the plain load in
// FullAndPartialLoads accepts this header.
CacheHeader cpu_header(const ModelConfig& c, uint64_t gs, unsigned bits, uint64_t hash) {
  CacheHeader h;
  h.version = kCpuCacheVersion;
  h.hidden_size = c.hidden_size;
  h.intermediate_size = c.moe_intermediate_size;
  h.num_experts = c.n_routed_experts;
  h.num_layers = c.num_hidden_layers - c.first_k_dense_replace;
  h.group_size = gs;
  h.config_hash = hash;
  h.tail = c.n_shared_experts | (static_cast<uint64_t>(bits) << 32);
  return h;
}

// For h 2048, x 768, g128, INT4: w13 packed 2·768·2048/2 = 1572864, w13 scales 1536·16·2 = 49152,
// w2 packed 2048·768/2 = 786432 and w2 scales 2048·6·2 = 24576, which sum to 2433024. Doubling x
// doubles each term, and INT8 doubles the packed terms only.
TEST(CacheSizes, CpuRecordFormula) {
  const auto s = cpu_expert_byte_sizes(2048, 768, 128, 4);
  EXPECT_EQ(s[0] + s[1] + s[2] + s[3], 2433024u);
  const auto s2 = cpu_expert_byte_sizes(2048, 1536, 128, 4);
  EXPECT_EQ(s2[0] + s2[1] + s2[2] + s2[3], 4866048u);
  ModelConfig c;
  c.hidden_size = 2048;
  c.moe_intermediate_size = 768;
  c.n_routed_experts = 64;
  c.n_shared_experts = 2;
  // A 64-byte header, 26 layers of 64 routed records, and, with the last two arguments, 26 shared
  // records of width 1536 (two shared experts of 768).
  EXPECT_EQ(expected_cpu_cache_size(c, 128, 4, 26, true, 1536), 64u + 26u * 64 * 2433024 + 26u * 4866048);
  EXPECT_EQ(expected_cpu_cache_size(c, 128, 4, 26, false, 0), 64u + 26u * 64 * 2433024);
  const auto s8 = cpu_expert_byte_sizes(2048, 768, 128, 8);
  EXPECT_EQ(s8[0], 3145728u);
  EXPECT_EQ(s8[2], 1572864u);
}

// The Marlin w2 record takes 2880 columns up to 2944 in both its packed words and its scales,
// while 4096 is kept as it is at INT8, with four values per word.
TEST(CacheSizes, MarlinRecordFormulaPadsLikeTheConversion) {
  const auto s = marlin_expert_byte_sizes(2880, 2880, 64, 4);
  EXPECT_EQ(s[2], 4u * (2880 / 8) * 2944);
  EXPECT_EQ(s[3], 2u * (2880 / 64) * 2944);
  const auto t = marlin_expert_byte_sizes(4096, 4096, 128, 8);
  EXPECT_EQ(t[2], 4u * (4096 / 4) * 4096);
  // The shared record of width 320 = hidden is padded exactly as
  // from_expert_weights_marlin pads it, so a written file passes the check.
  auto q = [](uint64_t r, uint64_t c) { return quantize_int4(test::random_bf16(r * c, 3), r, c, 64); };
  ExpertWeights e{q(320, 320), q(320, 320), q(320, 320)};
  const auto u = marlin_layout(e, 4);
  const auto m = marlin_expert_byte_sizes(320, 320, 64, 4);
  // Packed arrays hold 32-bit words and scales 16-bit values, hence the factors 4 and 2 against
  // the byte formula.
  EXPECT_EQ(u.w13_packed.size() * 4, m[0]);
  EXPECT_EQ(u.w13_scales.size() * 2, m[1]);
  EXPECT_EQ(u.w2_packed.size() * 4, m[2]);
  EXPECT_EQ(u.w2_scales.size() * 2, m[3]);
}

TEST(CpuCache, FullAndPartialLoads) {
  const ModelConfig c = small_config();
  CacheFile f;
  f.write(c, 32, 4, 99, cpu_header(c, 32, 4, 99));
  auto full = load_cpu_cache({f.path, c, 32, 4, 99, 0, 4, 4});
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->size(), 4u);
  for (const ExpertLayer& l : *full) ASSERT_TRUE(l.shared.has_value());
  // Layer 2, expert 1 was written with tag 201; layer 3's shared w2 carries 1000 + 3 + 1.
  EXPECT_EQ(unpack_record((*full)[2].experts[1]).w13_packed[0], 201u);
  EXPECT_EQ(unpack_record(*(*full)[3].shared).w2_packed[0], 1004u);
  EXPECT_EQ((*full)[0].shared->intermediate_size, 32u);
  // Start 1, count 2: the result's index 0 is file layer 1 (tag 100), and its shared record is
  // found by the file's layer, 1002 for layer 2, not by the result's index.
  auto part = load_cpu_cache({f.path, c, 32, 4, 99, 1, 2, 4});
  ASSERT_TRUE(part) << part.error();
  ASSERT_EQ(part->size(), 2u);
  EXPECT_EQ(unpack_record((*part)[0].experts[0]).w13_packed[0], 100u);
  EXPECT_EQ(unpack_record((*part)[1].experts[2]).w2_scales[0], 203u);
  EXPECT_EQ(unpack_record(*(*part)[1].shared).w13_packed[0], 1002u);
  EXPECT_EQ(unpack_record((*part)[0].experts[0]).num_bits, 4);
}

// Each case spoils exactly one thing in an otherwise valid file, so the message shows which check
// caught it.
TEST(CpuCache, ChecksInOrder) {
  const ModelConfig c = small_config();
  struct Case {
    const char* name;
    std::function<void(CacheHeader&)> edit;
    std::function<void(std::string&)> edit_file;
    uint64_t start = 0, count = 4;
    const char* error;
  };
  // short: 63 bytes, one short of the 64-byte header. range: layers [3, 5) against the 4 in the
  // file. truncated and grown: one byte off, found only by the whole-file size check.
  const std::vector<Case> cases = {
      {"short", nullptr, [](std::string& b) { b.resize(63); }, 0, 4, "CPU cache too small for header"},
      {"magic", [](CacheHeader& h) { h.magic = 0x4C4C4548; }, nullptr, 0, 4, "Bad magic in CPU cache"},
      {"version", [](CacheHeader& h) { h.version = 3; }, nullptr, 0, 4, "Cache version 3, expected 4 (CPU)"},
      {"dims", [](CacheHeader& h) { h.num_layers = 5; }, nullptr, 0, 4,
       "CPU cache header mismatch: file has 64h/32m/3e/5L/g32, expected 64h/32m/3e/4L/g32"},
      {"hash", [](CacheHeader& h) { h.config_hash = 1; }, nullptr, 0, 4, "Config hash mismatch in CPU cache"},
      {"shared", [](CacheHeader& h) { h.tail = 2 | (4ull << 32); }, nullptr, 0, 4, "Shared expert count mismatch: cache=2, config=1"},
      {"bits", [](CacheHeader& h) { h.tail = 1 | (8ull << 32); }, nullptr, 0, 4, "CPU cache num_bits mismatch: cache=INT8, expected INT4"},
      {"quantizer", [](CacheHeader& h) { h.tail |= quantizer_tail(Quantizer::Mse); }, nullptr, 0, 4,
       "CPU cache quantizer mismatch: cache=mse, expected absmax"},
      {"unknown quantizer", [](CacheHeader& h) { h.tail |= 9ull << kQuantizerShift; }, nullptr, 0, 4,
       "CPU cache quantizer mismatch: cache=unknown (9), expected absmax"},
      {"range", nullptr, nullptr, 3, 2, "Range [3, 5) exceeds total MoE layers 4"},
      {"truncated", nullptr, [](std::string& b) { b.pop_back(); }, 0, 4, "CPU cache size mismatch: expected"},
      {"grown", nullptr, [](std::string& b) { b.push_back('x'); }, 0, 4, "CPU cache size mismatch: expected"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CacheFile f;
    CacheHeader h = cpu_header(c, 32, 4, 99);
    if (k.edit) k.edit(h);
    f.write(c, 32, 4, 99, h);
    // The file is read whole, edited as bytes and written back over itself, so the header stays
    // valid while the length changes.
    if (k.edit_file) {
      std::ifstream in(f.path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      k.edit_file(bytes);
      std::ofstream(f.path, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto r = load_cpu_cache({f.path, c, 32, 4, 99, k.start, k.count, 4});
    ASSERT_FALSE(r);
    // rfind at position 0 is a prefix test, so size-mismatch messages are checked only up to their
    // varying numbers.
    EXPECT_EQ(r.error().rfind(k.error, 0), 0u) << r.error();
  }
  auto missing = load_cpu_cache({"/nonexistent/x.bin", c, 32, 4, 99, 0, 4, 4});
  EXPECT_EQ(missing.error().rfind("Failed to open CPU cache: ", 0), 0u);
}

// An INT4 cache of the least-squares quantizer loads only as one: the header
// byte and the folded hash must both say so.
TEST(CpuCache, QuantizerIsPartOfTheIdentity) {
  const ModelConfig c = small_config();
  struct Case {
    const char* name;
    Quantizer written;   // header byte
    uint64_t hash;       // recorded
    Quantizer asked;
    const char* error;   // nullptr: loads
  };
  // Folding the quantizer into the hash must change it, otherwise the two hash-mismatch cases
  // below could not fail.
  const uint64_t folded = cache_hash(99, Quantizer::Mse);
  ASSERT_NE(folded, 99u);
  const Case cases[] = {
      {"mse file, mse load", Quantizer::Mse, folded, Quantizer::Mse, nullptr},
      {"mse file, absmax load", Quantizer::Mse, folded, Quantizer::Absmax,
       "CPU cache quantizer mismatch: cache=mse, expected absmax"},
      {"absmax file, mse load", Quantizer::Absmax, 99, Quantizer::Mse,
       "CPU cache quantizer mismatch: cache=absmax, expected mse"},
      {"mse byte with the plain hash", Quantizer::Mse, 99, Quantizer::Mse, "Config hash mismatch in CPU cache"},
      {"absmax byte with the folded hash", Quantizer::Absmax, folded, Quantizer::Absmax,
       "Config hash mismatch in CPU cache"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CacheFile f;
    CacheHeader h = cpu_header(c, 32, 4, k.hash);
    h.tail |= quantizer_tail(k.written);
    f.write(c, 32, 4, k.hash, h);
    // The read always names the plain hash 99; the mse cases that load show that the loader itself
    // accounts for the asked quantizer.
    CacheRead read{f.path, c, 32, 4, 99, 0, 4, 4};
    read.quantizer = k.asked;
    auto r = load_cpu_cache(read);
    if (k.error == nullptr) {
      ASSERT_TRUE(r) << r.error();
      // Layer 3, expert 2 was tagged 302.
      EXPECT_EQ(unpack_record((*r)[3].experts[2]).w13_packed[0], 302u);
    } else {
      ASSERT_FALSE(r);
      // An absmax file asked for as mse reports the quantizer, not its plain hash, so that
      // comparison comes before the hash one.
      EXPECT_EQ(r.error(), k.error);
    }
  }
  // INT8 matrices are absmax whatever is asked for: an INT8 file of the plain
  // identity serves an mse load.
  CacheFile f8;
  f8.write(c, 32, 8, 99, cpu_header(c, 32, 8, 99));
  CacheRead read8{f8.path, c, 32, 4, 99, 0, 4, 8};
  read8.quantizer = Quantizer::Mse;
  EXPECT_TRUE(load_cpu_cache(read8));
}

TEST(CachePaths, Names) {
  // cache_path_cpu takes bits before group size and cache_path_marlin after it. The mse suffix
  // appears for INT4 and the GGUF path but not for the 8-bit paths.
  EXPECT_EQ(cache_path_cpu("/m/.talvek_cache", 4, 128), "/m/.talvek_cache/experts_cpu_int4_g128.bin");
  EXPECT_EQ(cache_path_marlin("/m/.talvek_cache", 128, 4), "/m/.talvek_cache/experts_marlin_g128.bin");
  EXPECT_EQ(cache_path_marlin("/m/.talvek_cache", 128, 8), "/m/.talvek_cache/experts_marlin_8b_g128.bin");
  EXPECT_EQ(cache_path_cpu("/m/.talvek_cache", 4, 64, Quantizer::Mse), "/m/.talvek_cache/experts_cpu_int4_g64_mse.bin");
  EXPECT_EQ(cache_path_cpu("/m/.talvek_cache", 8, 64, Quantizer::Mse), "/m/.talvek_cache/experts_cpu_int8_g64.bin");
  EXPECT_EQ(cache_path_marlin("/m/.talvek_cache", 128, 4, Quantizer::Mse), "/m/.talvek_cache/experts_marlin_g128_mse.bin");
  EXPECT_EQ(cache_path_marlin("/m/.talvek_cache", 128, 8, Quantizer::Mse), "/m/.talvek_cache/experts_marlin_8b_g128.bin");
  EXPECT_EQ(cache_path_gguf_avx2("/m/.talvek_cache", 64), "/m/.talvek_cache/experts_gguf_avx2_g64.bin");
  EXPECT_EQ(cache_path_gguf_avx2("/m/.talvek_cache", 64, Quantizer::Mse), "/m/.talvek_cache/experts_gguf_avx2_g64_mse.bin");
  // with_extension swaps the final .bin for .bin.lock instead of appending after it.
  EXPECT_EQ(with_extension(cache_path_marlin("/m/.talvek_cache", 128, 4, Quantizer::Mse), ".bin.lock"),
            "/m/.talvek_cache/experts_marlin_g128_mse.bin.lock");
  EXPECT_EQ(with_extension("/m/.talvek_cache/experts_marlin_g128.bin", ".bin.lock"),
            "/m/.talvek_cache/experts_marlin_g128.bin.lock");
}

TEST(BuildLock, ProbeTellsHeldDeadAndUnknownHolders) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("talvek_lock_{}", ::getpid());
  fs::create_directories(dir);
  const std::string L = (dir / "c.bin.lock").string();
  // No file at all reads as Gone.
  EXPECT_EQ(probe_lock(L).holder, Holder::Gone);
  {
    auto held = BuildLock::try_acquire(L);
    ASSERT_TRUE(held && *held);
    std::ifstream f(L);
    std::string text;
    f >> text;
    EXPECT_EQ(text, std::to_string(::getpid()));  // the process id, as other tools read it
    EXPECT_EQ(probe_lock(L).holder, Holder::Alive);
    // A second acquire still succeeds as a call but reports false: the lock is held, so there is
    // no second holder.
    auto second = BuildLock::try_acquire(L);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);  // held: no second holder
    remove_stale_lock(L);   // a held lock is never removed
    EXPECT_TRUE(fs::exists(L));
  }
  EXPECT_FALSE(fs::exists(L));  // released on scope exit
  // Lock files nobody holds are stale whatever they name: a dead process, PID
  // 1 (a builder killed inside a PID namespace), a live unrelated process (a
  // reused id: this one), or no process id at all.
  struct Case {
    std::string text;
    bool alive;
    std::string reason;
  };
  const std::string me = std::to_string(::getpid());
  // Each text differs in pid_alive and in the reason it gives, yet all of them are Stale and
  // removed, because no process holds the lock.
  const Case cases[] = {
      {"4294967295", false, "PID 4294967295 is dead"},
      {"1", true, "nobody holds it; PID 1 is not its builder"},
      {me, true, "nobody holds it; PID " + me + " is not its builder"},
      {"not-a-pid", false, "nobody holds it; 'not-a-pid' is not a process id"},
      {"", false, "nobody holds it"},
  };
  for (const auto& c : cases) {
    std::ofstream(L) << c.text;
    const HolderState st = probe_lock(L);
    EXPECT_EQ(st.holder, Holder::Stale) << c.text;
    EXPECT_EQ(st.text, c.text);
    EXPECT_EQ(st.pid_alive, c.alive) << c.text;
    EXPECT_EQ(stale_reason(st), c.reason);
    remove_stale_lock(L);
    EXPECT_FALSE(fs::exists(L)) << c.text;
  }
  fs::remove_all(dir);
}

// A build meets lock files naming PID 1 and a live unrelated process, held by
// nobody: each is cleaned up at once and the build runs here, without a
// single polling round.
TEST(BuildLock, UnheldLocksNamingLiveProcessesDoNotHoldUpTheBuild) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("talvek_lock_live_{}", ::getpid());
  fs::create_directories(dir);
  set_lock_timing({30.0, 60.0});  // one polling round would show
  // The parent process is alive and is not the lock's builder.
  for (const std::string& text : {std::string("1"), std::to_string(::getppid())}) {
    const std::string target = (dir / "c.bin").string();
    std::ofstream(target + ".lock") << text;
    test::LogCapture cap("info");
    LockedBuild b;
    b.target = target;
    b.name = "Test";
    b.what = "Test";
    b.requested_group_size = 64;
    // An empty optional means no finished cache yet, so the build has to run.
    b.ready = [] { return std::optional<uint64_t>(); };
    int builds = 0;
    b.build = [&](BuildLock&) -> Result<uint64_t> {
      ++builds;
      return 64;
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_locked_build(b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(builds, 1);
    // Far below the 30 s polling interval set above, so any wait for the stale lock would fail
    // this check.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    EXPECT_TRUE(cap.has(fmt::format("Stale Test cache lock detected (nobody holds it; PID {} is not its builder), "
                                    "cleaning up...", text)));
    EXPECT_FALSE(cap.has("is building"));
    EXPECT_FALSE(fs::exists(target + ".lock"));
  }
  // Restores the default timing for later tests.
  set_lock_timing({});
  fs::remove_all(dir);
}

TEST(GroupSize, OnlySizesEveryConsumerRepresentsExactly) {
  struct Case {
    uint64_t gs;
    unsigned cpu_bits;
    bool ok;
  };
  // INT4 accepts multiples of 16 from 16 to 8176 and rejects 8192. INT8 accepts 32 and 496 but
  // rejects 8, 136 and 512. With cpu_bits 0, 8192 passes and 20 fails.
  const Case cases[] = {{16, 4, true},   {32, 8, true},   {128, 4, true},   {496, 8, true},   {8176, 4, true},
                        {0, 4, false},   {4, 4, false},   {8, 8, false},    {12, 4, false},   {24, 4, false},
                        {136, 8, false}, {512, 8, false}, {8192, 4, false}, {8192, 0, true},  {20, 0, false}};
  for (const auto& c : cases) EXPECT_EQ(!group_size_error(c.gs, c.cpu_bits).has_value(), c.ok) << c.gs << " INT" << c.cpu_bits;
  EXPECT_EQ(*group_size_error(12, 4), "group_size must be a multiple of 16 below 8192 for INT4 CPU experts, got 12");
}

TEST(PhysicalCores, CpuListsInBothForms) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"0", 1}, {"0,56", 2}, {"0-1", 2}, {"0-1,56-57", 4}, {"3\n", 1}, {" 0-3 \n", 4}, {"", 1}, {"x-y", 1}};
  for (const auto& [text, n] : cases) EXPECT_EQ(cpu_list_count(text), n) << text;
}

TEST(GroupSize, Adjustment) {
  // In these cases the request is halved until it divides both sizes: 2880 takes 64, and 384 turns
  // 256 into 128. It never goes below 32, even where 32 divides neither size (200).
  EXPECT_EQ(adjust_group_size(128, 2048, 768), 128u);
  EXPECT_EQ(adjust_group_size(128, 2880, 2880), 64u);
  EXPECT_EQ(adjust_group_size(128, 96, 96), 32u);   // 32 without a divisibility test
  EXPECT_EQ(adjust_group_size(128, 200, 200), 32u);
  EXPECT_EQ(adjust_group_size(32, 100, 100), 32u);  // 32 and below are kept
  EXPECT_EQ(adjust_group_size(256, 384, 4096), 128u);
}

}  // namespace
