// NUMA placement on a fake two-node machine and the startup checks on fake
// /proc and /sys trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>

#include "core/aligned_vec.hpp"
#include "helpers.hpp"
#include "platform/numa.hpp"
#include "platform/read_probe.hpp"
#include "platform/stream_tuning.hpp"
#include "platform/syscheck.hpp"

using namespace talvek;
namespace fs = std::filesystem;

namespace {

// A scratch directory under the system temp dir, named by process id and a per-process counter so
// that several trees in one process never share a root. The destructor deletes the whole tree.
// Paths passed to put and mkdir are written as absolute paths ("/proc/meminfo") and are placed
// under root.
struct FakeTree {
  fs::path root = fs::temp_directory_path() / fmt::format("talvek_sys_{}_{}", ::getpid(), n()++);
  // Function-local static counter; the post-increment in root's initializer gives successive trees
  // the suffixes 0, 1, 2 and so on.
  static int& n() {
    static int c = 0;
    return c;
  }
  ~FakeTree() { fs::remove_all(root); }
  void put(const std::string& rel, const std::string& text) {
    // substr(1) drops the leading '/': with std::filesystem, root / "/x" would discard root and
    // yield "/x", writing into the real filesystem.
    fs::create_directories((root / rel.substr(1)).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any check reads it.
    std::ofstream(root / rel.substr(1)) << text;
  }
  void mkdir(const std::string& rel) { fs::create_directories(root / rel.substr(1)); }
};

// ---- fake libnuma: two nodes, CPUs 0-1 on node 0 and 2-3 on node 1

struct MbindCall {
  uintptr_t start;
  unsigned long len;
  int mode;
  unsigned long mask;
  unsigned long maxnode;
  unsigned flags;
};
// Each call of the fake mbind is appended here; tests clear it first and then count and inspect
// the entries in call order.
std::vector<MbindCall> g_mbind;
// When set, the fake mbind returns -1 so that callers take their failure path.
bool g_mbind_fails = false;

// CPU c maps to node c / 2, so CPUs 0 and 1 are on node 0 and CPUs 2 and 3 on node 1. Five CPUs
// are configured and CPU 4 reports -1, giving one CPU with no node.
numa::Api two_nodes() {
  numa::Api a;
  a.numa_available = [] { return 0; };
  a.numa_max_node = [] { return 1; };
  a.numa_num_configured_cpus = [] { return 5; };
  a.numa_node_of_cpu = [](int c) { return c == 4 ? -1 : c / 2; };
  a.mbind = [](void* s, unsigned long len, int mode, const unsigned long* mask, unsigned long maxnode, unsigned flags) -> long {
    // Only the first word of the node mask is kept, so node n shows up as bit n: 1 for node 0 and
    // 2 for node 1.
    g_mbind.push_back({reinterpret_cast<uintptr_t>(s), len, mode, *mask, maxnode, flags});
    return g_mbind_fails ? -1 : 0;
  };
  a.loaded = true;
  return a;
}

// The same table as two_nodes, except that the availability probe reports -1.
numa::Api unavailable() {
  numa::Api a = two_nodes();
  a.numa_available = [] { return -1; };
  return a;
}

// Node 0's meminfo uses a CRLF line end and a '+' sign, yet its MemFree of 2048 kB must parse as
// 2048 * 1024 bytes. Node 1's MemFree of "lots" cannot be parsed and must give 0, not an error.
TEST(Numa, DetectionOnTwoNodes) {
  FakeTree t;
  t.put("/devices/system/node/node0/meminfo", "Node 0 MemTotal:  100 kB\r\nNode 0 MemFree:  +2048 kB\n");
  t.put("/devices/system/node/node1/meminfo", "Node 1 MemTotal: 5 kB\nNode 1 MemFree: lots kB\n");
  test::LogCapture cap("debug");
  const auto topo = numa::detect(two_nodes(), t.root.string());
  EXPECT_EQ(topo.num_nodes, 2u);
  EXPECT_EQ(topo.node_cpus[0], (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(topo.node_cpus[1], (std::vector<uint64_t>{2, 3}));  // CPU 4 has no node
  EXPECT_EQ(topo.node_free_bytes[0], 2048u * 1024);
  EXPECT_EQ(topo.node_free_bytes[1], 0u);  // no parsable free-memory line
  EXPECT_TRUE(cap.has("NUMA: 2 nodes, 5 total CPUs"));
  // The per-node log line shows node 1's unparsable free memory as 0.0 GB.
  EXPECT_TRUE(cap.has("  Node 1: 2 CPUs, 0.0 GB free"));
}

TEST(Numa, UnavailableFallsBackToOneNode) {
  test::LogCapture cap("debug");
  // The sysfs root does not exist, so nothing about the nodes is read from files.
  const auto topo = numa::detect(unavailable(), "/nonexistent");
  EXPECT_EQ(topo.num_nodes, 1u);
  EXPECT_FALSE(topo.node_cpus[0].empty());
  EXPECT_TRUE(cap.has("NUMA: libnuma not available, using single-node fallback"));
  // Any pointer will do as the address here, because an unavailable library makes the migration
  // return false.
  EXPECT_FALSE(numa::migrate_to_node(&topo, 8, 0, unavailable()));
  // A missing library table behaves the same.
  EXPECT_EQ(numa::detect(numa::Api{}, "/nonexistent").num_nodes, 1u);
}

// Three layers, six experts and two nodes: every layer places expert e on node e % 2.
TEST(Numa, PlacementAndGrouping) {
  const auto map = numa::NumaExpertMap::create(3, 6, 2);
  for (const auto& layer : map.expert_node) EXPECT_EQ(layer, (std::vector<uint64_t>{0, 1, 0, 1, 0, 1}));
  // With 8 experts and 2 nodes, expert 7 is on node 1 and expert 2 on node 0. group_by_node
  // returns, per node, pairs of (position in ids, expert id), so node 1 gets positions 0 and 2 and
  // node 0 gets position 1.
  const uint64_t ids[] = {7, 2, 7};
  auto big = numa::NumaExpertMap::create(1, 8, 2);
  auto g = big.group_by_node(0, ids);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1], (std::vector<std::pair<std::size_t, uint64_t>>{{0, 7}, {2, 7}}));
  EXPECT_EQ(g[0], (std::vector<std::pair<std::size_t, uint64_t>>{{1, 2}}));
  // Layer 1 does not exist in a one-layer map, and expert 8 is past the last of 8 experts. Both
  // are reported as index errors.
  EXPECT_NE(test::internal_error_of([&] { big.group_by_node(1, ids); }).find("index out of bounds"), std::string::npos);
  const uint64_t bad[] = {8};
  EXPECT_NE(test::internal_error_of([&] { big.group_by_node(0, bad); }).find("index out of bounds"), std::string::npos);
}

// An unaligned range must produce a single mbind call. Its start is rounded down to a 4096-byte
// page boundary, and its length is extended so that it still ends exactly at addr + 5000.
TEST(Numa, MigrateRoundsToPagesWithOneCall) {
  const auto api = two_nodes();
  g_mbind.clear();
  g_mbind_fails = false;
  // The buffer leaves room for the 100-byte offset plus 5000 bytes.
  AVec<char> buf(3 * 4096 + 100);
  const char* addr = buf.data() + 100;  // not page aligned
  ASSERT_TRUE(numa::migrate_to_node(addr, 5000, 1, api));
  ASSERT_EQ(g_mbind.size(), 1u);
  const auto& c = g_mbind[0];
  EXPECT_EQ(c.start % 4096, 0u);
  EXPECT_LE(c.start, reinterpret_cast<uintptr_t>(addr));
  EXPECT_EQ(c.start + c.len, reinterpret_cast<uintptr_t>(addr) + 5000);
  EXPECT_EQ(c.mode, 2);
  // Node 1 shows up as bit 1 of the mask word.
  EXPECT_EQ(c.mask, 2u);
  EXPECT_EQ(c.maxnode, 64u);
  EXPECT_EQ(c.flags, 2u);
  // A request for node 64 fails before mbind is reached, so the call count stays at one.
  EXPECT_FALSE(numa::migrate_to_node(addr, 10, 64, api));
  EXPECT_EQ(g_mbind.size(), 1u);  // node 64: no call
}

// Each expert contributes one mbind call per non-empty array: 2 for expert 0 (the null,
// zero-length entry is skipped) and 2 for expert 1, for 4 in all. The migrated and failed counts
// are per expert, not per array.
TEST(Numa, MigratingExpertsCountsFailures) {
  const auto api = two_nodes();
  AVec<uint32_t> a(64, 1), b(32, 1), c(64, 1), d(32, 1);
  // Expert 0 on node 0, expert 1 on node 1; an empty array is skipped.
  const numa::ExpertPages experts[] = {{0, {{a.data(), a.size() * 4}, {b.data(), b.size() * 4}, {nullptr, 0}}},
                                       {1, {{c.data(), c.size() * 4}, {d.data(), d.size() * 4}}}};
  g_mbind.clear();
  g_mbind_fails = false;
  test::LogCapture cap("debug");
  auto ok = numa::migrate_experts(experts, api);
  EXPECT_EQ(ok.migrated, 2u);
  EXPECT_EQ(g_mbind.size(), 4u);
  // Calls follow the order of the experts: the first two carry node 0's mask and the next two node
  // 1's.
  EXPECT_EQ(g_mbind[0].mask, 1u);
  EXPECT_EQ(g_mbind[2].mask, 2u);
  g_mbind_fails = true;
  auto bad = numa::migrate_experts(experts, api);
  g_mbind_fails = false;
  // When every mbind fails, both experts count as failed, and the summary line reports them.
  EXPECT_EQ(bad.failed, 2u);
  EXPECT_TRUE(cap.has("NUMA migration (CPU experts): 0 experts migrated, 2 failed, in"));
}

// ---- startup checks

struct Checked {
  // Paths::under points every file the checks read into the fake tree, so the host's own /proc and
  // /sys are never consulted.
  FakeTree t;
  syscheck::Paths p = syscheck::Paths::under(t.root.string());
  // Records are captured at info level, so debug-level output from the checks does not appear in
  // the returned list.
  std::vector<test::LogCapture::Rec> run(double model_gb) {
    test::LogCapture cap("info");
    syscheck::run_startup_checks(model_gb, log::Level::Info, p);
    return cap.recs;
  }
};

// Only the first record containing the text is judged. If that record has the wrong level or
// target, the result is false even when a later record would match.
bool has(const std::vector<test::LogCapture::Rec>& recs, const std::string& text, log::Level lvl) {
  for (const auto& r : recs)
    if (r.msg.find(text) != std::string::npos) return r.level == lvl && r.target == "talvek::syscheck";
  return false;
}

// Governor "performance" and THP "[madvise]" count as good. Zero 1 GB pages give the "none
// allocated" note, and 1024 pages of 2 MB give 2.0 GB. MemTotal 209715200 kB is 200 GB and
// MemAvailable 104857600 kB is 100 GB. The budget uses MemAvailable, not MemFree.
TEST(Syscheck, FindingsOnAFakeHost) {
  Checked c;
  c.t.put("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "performance\n");
  c.t.put("/sys/kernel/mm/transparent_hugepage/enabled", "always [madvise] never\n");
  c.t.put("/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages", "0\n");
  c.t.put("/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages", "1024\n");
  c.t.put("/proc/meminfo", "MemTotal: 209715200 kB\nMemFree: 1 kB\nMemAvailable: 104857600 kB\n");
  // Besides node0 and node1, the node directory also holds a "possible" directory and an "online"
  // file, and the expected node count is still 2.
  c.t.mkdir("/sys/devices/system/node/node0");
  c.t.mkdir("/sys/devices/system/node/node1");
  c.t.mkdir("/sys/devices/system/node/possible");
  c.t.put("/sys/devices/system/node/online", "0-1");
  // 100 GB available minus 68 GB for the model leaves exactly 32 GB, which still gets the check
  // mark, so the 32 GB threshold is inclusive.
  auto recs = c.run(68.0);  // 100 GB available: headroom exactly 32
  EXPECT_TRUE(has(recs, "CPU governor: performance ✓", log::Level::Info));
  EXPECT_TRUE(has(recs, "Transparent hugepages: enabled ✓", log::Level::Info));
  EXPECT_TRUE(has(recs, "1GB hugepages: none allocated (optional — can improve TLB for large models)", log::Level::Info));
  EXPECT_TRUE(has(recs, "2MB hugepages: 1024 allocated (2.0 GB)", log::Level::Info));
  EXPECT_TRUE(has(recs, "System memory: 200.0 GB total, 100.0 GB available", log::Level::Info));
  EXPECT_TRUE(has(recs, "Memory budget: 68.0 GB for model, 32.0 GB headroom ✓", log::Level::Info));
  EXPECT_TRUE(has(recs, "NUMA: 2 nodes detected — future: NUMA-aware expert pinning", log::Level::Info));
  // The CPU features line describes the real processor, so either level is accepted.
  EXPECT_TRUE(has(recs, "CPU features:", log::Level::Info) || has(recs, "CPU features:", log::Level::Warn));
  // Below 32 GB of headroom but plenty for a 200 GB machine and this model:
  // a note that says so, never the low-headroom line.
  auto low = c.run(68.1);
  // 31.9 GB is under 32 GB but above the low-headroom threshold for 200 GB of RAM (20 GB, see
  // low_headroom_gb below), so only the informational note appears.
  EXPECT_TRUE(has(low, "Memory budget: 68.1 GB for model, 31.9 GB headroom (under 32 GB, ample for this machine and model)",
                  log::Level::Info));
  EXPECT_FALSE(has(low, "Low memory headroom", log::Level::Info));
  EXPECT_FALSE(has(low, "Low memory headroom", log::Level::Warn));
}

TEST(Syscheck, LowHeadroomWarnsOnlyWhenSmallForTheMachineOrTheModel) {
  // Totals, available memory and model size in GB, with the level the headroom line must have.
  struct Case {
    double total_gb, avail_gb, model_gb;
    log::Level level;
  };
  const Case cases[] = {
      {31.0, 22.7, 0.1, log::Level::Info},    // a tiny model on a small machine: 22.6 GB left
      {200.0, 100.0, 81.0, log::Level::Warn},  // 19 GB left: below 10 % of the machine
      {200.0, 100.0, 79.0, log::Level::Info},  // 21 GB left
      {64.0, 45.0, 40.0, log::Level::Warn},    // 5 GB left: below a quarter of the model
      {8.0, 6.0, 4.5, log::Level::Warn},       // 1.5 GB left: below 2 GB
      {8.0, 6.0, 3.5, log::Level::Info},       // 2.5 GB left
  };
  for (const auto& k : cases) {
    Checked c;
    // GB are turned into kB by multiplying by 1024 * 1024 and truncating, so the available figure
    // still prints as the same value with one decimal.
    c.t.put("/proc/meminfo", fmt::format("MemTotal: {} kB\nMemAvailable: {} kB\n",
                                         static_cast<uint64_t>(k.total_gb * 1024 * 1024),
                                         static_cast<uint64_t>(k.avail_gb * 1024 * 1024)));
    auto recs = c.run(k.model_gb);
    // The expected lines are rebuilt with the same one-decimal formatting that the checks print.
    const std::string low = fmt::format("Low memory headroom: model needs {:.1f} GB, {:.1f} GB available ({:.1f} GB free). "
                                        "Consider closing other applications.",
                                        k.model_gb, k.avail_gb, k.avail_gb - k.model_gb);
    const std::string ample = fmt::format("Memory budget: {:.1f} GB for model, {:.1f} GB headroom (under 32 GB, ample for "
                                          "this machine and model)",
                                          k.model_gb, k.avail_gb - k.model_gb);
    // The low-headroom line appears only when the headroom is low, and then as a warning.
    if (k.level == log::Level::Warn)
      EXPECT_TRUE(has(recs, low, log::Level::Warn)) << k.total_gb << " " << k.avail_gb << " " << k.model_gb;
    else
      EXPECT_TRUE(has(recs, ample, log::Level::Info) && !has(recs, "Low memory headroom", log::Level::Info))
          << k.total_gb << " " << k.avail_gb << " " << k.model_gb;
  }
  // The three pairs (total, model) give a threshold that is the largest of 2 GB, a tenth of the
  // total and a quarter of the model: (8, 1) gives 2, (200, 1) gives 20 and (64, 100) gives 25.
  // For the table above, 19 < 20, 5 < max(2, 6.4, 10) and 1.5 < 2 all warn.
  EXPECT_EQ(syscheck::low_headroom_gb(8.0, 1.0), 2.0);
  EXPECT_EQ(syscheck::low_headroom_gb(200.0, 1.0), 20.0);
  EXPECT_EQ(syscheck::low_headroom_gb(64.0, 100.0), 25.0);
}

// Each check's bad or odd input: a non-performance governor, THP set to "[never]", a 1 GB page
// count written as "+4" that still parses as 4, a 2 MB count of 0, and a meminfo file without
// MemAvailable.
TEST(Syscheck, ProblemsAndUnreadableFiles) {
  Checked c;
  c.t.put("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave\n");
  c.t.put("/sys/kernel/mm/transparent_hugepage/enabled", "always madvise [never]\n");
  c.t.put("/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages", "+4");
  c.t.put("/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages", "0");
  c.t.put("/proc/meminfo", "MemTotal: 1048576 kB\n");  // no MemAvailable
  auto recs = c.run(1.0);
  EXPECT_TRUE(has(recs, "CPU governor is 'powersave' — set to 'performance' for best throughput: sudo cpupower frequency-set -g performance",
                  log::Level::Warn));
  EXPECT_TRUE(has(recs, "Transparent hugepages are disabled — enable for better TLB performance: echo madvise | sudo tee " + c.p.thp,
                  log::Level::Warn));
  EXPECT_TRUE(has(recs, "1GB hugepages: 4 allocated (4 GB) ✓", log::Level::Info));
  // A 2 MB count of 0 produces no line at all, whereas a 1 GB count of 0 produces the "none
  // allocated" note.
  for (const auto& r : recs) EXPECT_EQ(r.msg.find("2MB hugepages"), std::string::npos);
  EXPECT_TRUE(has(recs, "System memory: 1.0 GB total, 0.0 GB available", log::Level::Info));
  // The missing MemAvailable is treated as 0 GB available, which is below the 1 GB model and
  // produces the insufficient-memory warning.
  EXPECT_TRUE(has(recs, "INSUFFICIENT MEMORY: model needs 1.0 GB but only 0.0 GB available. System may OOM or swap heavily.",
                  log::Level::Warn));
  // This tree has no node directory at all.
  EXPECT_TRUE(has(recs, "NUMA info: not available", log::Level::Info));

  // With nothing readable, each check logs its own could-not-read message at info level rather
  // than failing.
  Checked empty;  // nothing readable at all
  auto none = empty.run(0.0);
  EXPECT_TRUE(has(none, "CPU governor: could not read (may not be available in this environment)", log::Level::Info));
  EXPECT_TRUE(has(none, "Transparent hugepages: could not read", log::Level::Info));
  EXPECT_TRUE(has(none, "Memory info: could not read /proc/meminfo", log::Level::Info));
  // "B hugepages:" matches both the 1GB and the 2MB lines, so neither line may appear.
  for (const auto& r : none) EXPECT_EQ(r.msg.find("B hugepages:"), std::string::npos) << r.msg;
}

TEST(Syscheck, MemoryReportAndMeminfoValues) {
  // The number after the colon is parsed. A leading '+' is accepted. A missing number, a
  // non-numeric value and a value too large for the result type all yield 0.
  EXPECT_EQ(syscheck::parse_meminfo_value("MemTotal:       16384 kB"), 16384u);
  EXPECT_EQ(syscheck::parse_meminfo_value("MemTotal: +7 kB"), 7u);
  EXPECT_EQ(syscheck::parse_meminfo_value("MemTotal:"), 0u);
  EXPECT_EQ(syscheck::parse_meminfo_value("MemTotal: x kB"), 0u);
  EXPECT_EQ(syscheck::parse_meminfo_value("MemTotal: 99999999999999999999999 kB"), 0u);
  FakeTree t;
  // VmRSS 1048576 kB is 1.0 GiB and VmSize 2097152 kB is 2.0 GiB. Buffers and Cached of 0.5 GiB
  // each add up to the reported page_cache of 1.0 GiB.
  t.put("/proc/self/status", "Name: x\nVmSize:  2097152 kB\nVmRSS:  1048576 kB\n");
  t.put("/proc/meminfo", "MemTotal: 4194304 kB\nMemAvailable: 3145728 kB\nBuffers: 524288 kB\nCached: 524288 kB\n");
  {
    // A dump of figures: debug, never in an info log.
    test::LogCapture info("info");
    // The report is logged at debug level, so an info-level capture must not see it.
    syscheck::log_memory_usage("[TALVEK] probe", syscheck::Paths::under(t.root.string()));
    EXPECT_FALSE(info.has("[TALVEK] probe"));
  }
  test::LogCapture cap("debug");
  syscheck::log_memory_usage("[TALVEK] probe", syscheck::Paths::under(t.root.string()));
  EXPECT_TRUE(cap.has("[TALVEK] probe: process RSS=1.0 GiB, VSZ=2.0 GiB | system avail=3.0/4.0 GiB, page_cache=1.0 GiB"));
}

}  // namespace

// The probe's threads start, run several measurements and stop again; made
// and destroyed in quick succession with more threads than cores, so a
// thread that reads the probe's state while it is still being built shows up
// here (and under the sanitizers).
TEST(ReadProbe, MeasuresAndStopsCleanly) {
  // For 3 threads the byte count is rounded down to a multiple of 3 * 4096 = 12288: 1 MiB / 12288
  // is 85.33, so 85 * 12288 = 1044480 bytes.
  for (unsigned threads : {1u, 2u, 3u, 5u}) {
    for (int round = 0; round < 5; ++round) {
      ReadProbe probe(threads, std::size_t{1} << 20);
      EXPECT_EQ(probe.threads(), threads);
      EXPECT_EQ(probe.bytes() % (4096 * threads), 0u);
      EXPECT_LE(probe.bytes(), std::size_t{1} << 20);
      // Repeated measurements on the same probe, with different counts, must all return a positive
      // figure.
      EXPECT_GT(probe.measure(2), 0.0);
      EXPECT_GT(probe.measure(1), 0.0);
    }
  }
  // 4 threads need at least 4 * 4096 bytes, and 4096 is not enough. Zero threads and a measurement
  // count of zero are both rejected.
  EXPECT_THROW(ReadProbe(4, 4096), InternalError);  // less than a page per thread
  EXPECT_THROW(ReadProbe(0, 1 << 20), InternalError);
  ReadProbe probe(1, 8192);
  EXPECT_THROW(probe.measure(0), InternalError);
}

namespace {

// TALVEK_TUNE for one scope, restored afterwards.
struct TuneEnv {
  // Holds the previous value, or nothing if the variable was unset, so that the destructor can
  // restore the environment exactly.
  std::optional<std::string> old;
  explicit TuneEnv(const char* value) {
    if (const char* v = std::getenv("TALVEK_TUNE")) old = v;
    setenv("TALVEK_TUNE", value, 1);
  }
  // Restores the saved value or removes the variable, so later tests see the environment as it was
  // before.
  ~TuneEnv() {
    if (old)
      setenv("TALVEK_TUNE", old->c_str(), 1);
    else
      unsetenv("TALVEK_TUNE");
  }
};

TEST(StreamTuning, SavedRowIsReadAndBadOrForeignFilesAreIgnoredWithAWarning) {
  // The directory is named by process id; it is removed at the end of the test.
  const fs::path dir = fs::temp_directory_path() / fmt::format("talvek_tune_{}", ::getpid());
  fs::create_directories(dir);
  const CpuIdentity& cpu = cpu_identity();
  const StreamParams builtin = builtin_stream_params(cpu);
  const StreamParams saved{4096, 16384, 2048};
  // The saved row must differ from the built-in one, otherwise the cases below could not tell
  // which one was chosen.
  ASSERT_NE(saved, builtin);

  const std::string good = (dir / "good.json").string();
  // Writing and then reading back with the same CPU identity must round-trip the values exactly.
  ASSERT_TRUE(write_stream_tuning(good, cpu, saved, "measured in a test"));
  ASSERT_EQ(read_stream_tuning(good, cpu).value(), saved);

  CpuIdentity other = cpu;
  // The same vendor and family with a different model counts as another processor.
  other.model += 1;
  const std::string foreign = (dir / "foreign.json").string();
  ASSERT_TRUE(write_stream_tuning(foreign, other, saved, ""));
  const std::string corrupt = (dir / "corrupt.json").string();
  // The JSON is cut off after "version": so it cannot be parsed.
  std::ofstream(corrupt) << "{\"format\": \"talvek-stream-tuning\", \"version\": ";
  const std::string wrong = (dir / "wrong.json").string();
  // The file is well-formed and names this CPU, but holds a negative matmul_ahead.
  std::ofstream(wrong) << R"({"format": "talvek-stream-tuning", "version": 1, "cpu": {"vendor": ")" << cpu.vendor
                       << R"(", "family": )" << cpu.family << R"(, "model": )" << cpu.model
                       << R"(}, "params": {"matmul_ahead": -5, "gguf_ahead": 0, "amx_ahead": 0}})";
  const std::string fraction = (dir / "fraction.json").string();
  // As above, but matmul_ahead is a fraction, which must be rejected instead of truncated to 4096.
  std::ofstream(fraction) << R"({"format": "talvek-stream-tuning", "version": 1, "cpu": {"vendor": ")" << cpu.vendor
                          << R"(", "family": )" << cpu.family << R"(, "model": )" << cpu.model
                          << R"(}, "params": {"matmul_ahead": 4096.9, "gguf_ahead": 0, "amx_ahead": 0}})";

  struct Case {
    std::string tune;       // TALVEK_TUNE
    bool takes_saved;       // the saved row is installed
    const char* warning;    // part of the warning, or nullptr for none
  };
  // Every case other than the good file falls back to the built-in parameters. "off" does so
  // without any warning, and a device file or a missing path each get their own warning.
  const Case cases[] = {
      {good, true, nullptr},
      {foreign, false, "measured on another processor"},
      {corrupt, false, "is not JSON"},
      {wrong, false, "matmul_ahead = -5 is out of range"},
      {fraction, false, "matmul_ahead is not an integer"},
      {"/dev/zero", false, "is not a regular file"},
      {(dir / "missing.json").string(), false, "does not exist"},
      {"off", false, nullptr},
  };
  for (const Case& c : cases) {
    TuneEnv env(c.tune.c_str());
    test::LogCapture logs("warn");
    // choose_stream_params reads TALVEK_TUNE from the environment, and source names the file whose
    // row was installed.
    const StreamChoice choice = choose_stream_params();
    EXPECT_EQ(choice.params, c.takes_saved ? saved : builtin) << c.tune;
    EXPECT_EQ(choice.source == good, c.takes_saved) << choice.source;
    // gtest only evaluates a streamed failure message when the expectation fails, so recs.front()
    // is read only when recs is non-empty.
    if (c.warning != nullptr)
      EXPECT_TRUE(logs.has(c.warning)) << c.tune;
    else
      EXPECT_TRUE(logs.recs.empty()) << c.tune << ": " << logs.recs.front().msg;
  }
  {
    TuneEnv env("off");
    // With tuning switched off, no file path is used at all.
    EXPECT_EQ(stream_tuning_path(), "");
  }
  fs::remove_all(dir);
}

}  // namespace
