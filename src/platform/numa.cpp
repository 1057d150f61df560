/*
 * Finds the NUMA layout and moves expert memory using libnuma, which is loaded with dlopen so the
 * program runs without it. detect asks the Api for the node count and each CPU's node, then reads
 * each node's free memory from sysfs meminfo. Without libnuma it reports one node holding every
 * online CPU. NodeTeams::create intersects each node's CPUs with the affinity list and makes one
 * pool team per node that has any. NumaExpertMap spreads experts round-robin over nodes, and
 * migrate_experts binds each expert's arrays to its node through migrate_to_node.
 */
#include "platform/numa.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/mmap.hpp"

namespace talvek::numa {

namespace {

Api load_api() {
  Api api;
  // Tries the versioned name first, then the unversioned one. If neither loads, every pointer
  // stays null and loaded stays false. The handle is never closed, so the resolved pointers stay
  // usable.
  void* h = dlopen("libnuma.so.1", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) h = dlopen("libnuma.so", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return api;
  api.numa_available = reinterpret_cast<int (*)()>(dlsym(h, "numa_available"));
  api.numa_max_node = reinterpret_cast<int (*)()>(dlsym(h, "numa_max_node"));
  api.numa_num_configured_cpus = reinterpret_cast<int (*)()>(dlsym(h, "numa_num_configured_cpus"));
  api.numa_node_of_cpu = reinterpret_cast<int (*)(int)>(dlsym(h, "numa_node_of_cpu"));
  api.mbind = reinterpret_cast<long (*)(void*, unsigned long, int, const unsigned long*, unsigned long, unsigned)>(
      dlsym(h, "mbind"));
  // loaded is true only when all five symbols resolved, so available() and its callers may call
  // any of them.
  api.loaded = api.numa_available && api.numa_max_node && api.numa_num_configured_cpus && api.numa_node_of_cpu &&
               api.mbind;
  return api;
}

// Fourth whitespace-separated field of "Node 0 MemFree:  123 kB" as u64.
bool parse_fourth_field(const std::string& line, uint64_t& out) {
  // Reads four whitespace-separated tokens. "Node 0 MemFree: 123 kB" yields "123"; a line with
  // fewer tokens fails.
  std::istringstream is(line);
  std::string f;
  for (int i = 0; i < 4; ++i)
    if (!(is >> f)) return false;
  std::string_view s(f);
  // Accepts one leading plus sign. An empty number or any non-digit fails.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checks that v * 10 + digit still fits before multiplying, so an overflowing value fails
    // instead of wrapping.
    if (v > (UINT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

const Api& system_api() {
  // A function-local static, so the library is loaded once, on the first call, with thread-safe
  // initialization.
  static const Api api = load_api();
  return api;
}

bool available(const Api& api) { return api.loaded && api.numa_available() >= 0; }

NumaTopology detect(const Api& api, const std::string& sysfs_root) {
  NumaTopology t;
  if (!available(api)) {
    log::debug(log::kNuma, "NUMA: libnuma not available, using single-node fallback");
    // In the fallback, every online CPU (at least one) goes to node 0, and free bytes stay 0.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    t.num_nodes = 1;
    t.node_cpus.assign(1, {});
    for (long c = 0; c < (n > 0 ? n : 1); ++c) t.node_cpus[0].push_back(static_cast<uint64_t>(c));
    t.node_free_bytes.assign(1, 0);
    return t;
  }
  // Nodes are numbered 0..max, so there are max + 1. A CPU whose node is negative or out of range
  // is left out.
  t.num_nodes = static_cast<uint64_t>(api.numa_max_node() + 1);
  const int ncpu = api.numa_num_configured_cpus();
  t.node_cpus.assign(t.num_nodes, {});
  t.node_free_bytes.assign(t.num_nodes, 0);
  for (int c = 0; c < ncpu; ++c) {
    const int node = api.numa_node_of_cpu(c);
    if (node >= 0 && static_cast<uint64_t>(node) < t.num_nodes) t.node_cpus[node].push_back(static_cast<uint64_t>(c));
  }
  for (uint64_t i = 0; i < t.num_nodes; ++i) {
    std::ifstream f(fmt::format("{}/devices/system/node/node{}/meminfo", sysfs_root, i));
    if (!f) continue;
    std::string line;
    while (std::getline(f, line)) {
      // Takes the first MemFree or MemAvailable line that parses, whichever comes first, and
      // converts kB to bytes. A node whose meminfo cannot be opened keeps 0.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find("MemFree:") == std::string::npos && line.find("MemAvailable:") == std::string::npos) continue;
      uint64_t kb;
      if (parse_fourth_field(line, kb)) {
        t.node_free_bytes[i] = kb * 1024;
        break;
      }
    }
  }
  log::debug(log::kNuma, "NUMA: {} nodes, {} total CPUs", t.num_nodes, ncpu);
  for (uint64_t i = 0; i < t.num_nodes; ++i)
    log::debug(log::kNuma, "  Node {}: {} CPUs, {:.1f} GB free", i, t.node_cpus[i].size(),
              static_cast<double>(t.node_free_bytes[i]) / 1e9);
  return t;
}

std::vector<uint64_t> allowed_cpus() {
  cpu_set_t set;
  std::vector<uint64_t> out;
  // The process's mask: its first thread's, whatever a caller narrowed its own to.
  if (sched_getaffinity(getpid(), sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(static_cast<uint64_t>(c));
  return out;
}

std::optional<NodeTeams> NodeTeams::create(const NumaTopology& topo, std::span<const uint64_t> allowed) {
  std::vector<std::vector<int>> cpus;
  std::vector<uint64_t> nodes;  // the node of each team
  NodeTeams t;
  t.team_of_node.assign(topo.node_cpus.size(), 0);
  for (uint64_t n = 0; n < topo.node_cpus.size(); ++n) {
    std::vector<int> mine;
    // Skips CPUs at or above CPU_SETSIZE. The membership test scans allowed linearly for each CPU
    // of each node.
    for (uint64_t c : topo.node_cpus[n])
      if (c < CPU_SETSIZE && std::find(allowed.begin(), allowed.end(), c) != allowed.end())
        mine.push_back(static_cast<int>(c));
    if (mine.empty()) continue;
    // Numbers teams in ascending node order, counting only nodes with allowed CPUs.
    t.team_of_node[n] = cpus.size();
    cpus.push_back(std::move(mine));
    nodes.push_back(n);
  }
  // Fewer than two teams would not split the pool, so no NodeTeams is made.
  if (cpus.size() < 2) return std::nullopt;
  for (uint64_t n = 0; n < topo.node_cpus.size(); ++n)
    if (std::find(nodes.begin(), nodes.end(), n) == nodes.end()) t.team_of_node[n] = n % cpus.size();
  t.teams = &pool::Teams::get(cpus);
  for (std::size_t i = 0; i < cpus.size(); ++i)
    log::info(log::kNuma, "  Team of node {}: {} threads on {} CPUs", nodes[i], t.teams->threads(i), cpus[i].size());
  for (uint64_t n = 0; n < topo.node_cpus.size(); ++n)
    if (std::find(nodes.begin(), nodes.end(), n) == nodes.end())
      log::info(log::kNuma, "  Node {}: no CPU the process may run on; its experts go to the team of node {}", n,
                nodes[t.team_of_node[n]]);
  return t;
}

NumaExpertMap NumaExpertMap::create(uint64_t layers, uint64_t experts_per_layer, uint64_t num_nodes) {
  NumaExpertMap m;
  m.num_nodes = num_nodes;
  m.expert_node.assign(layers, std::vector<uint64_t>(experts_per_layer));
  for (auto& layer : m.expert_node)
    for (uint64_t e = 0; e < experts_per_layer; ++e) layer[e] = num_nodes == 0 ? 0 : e % num_nodes;
  return m;
}

std::map<uint64_t, std::vector<std::pair<std::size_t, uint64_t>>> NumaExpertMap::group_by_node(
    uint64_t layer, std::span<const uint64_t> ids) const {
  TALVEK_CHECK_INDEX(layer, expert_node.size());
  const auto& nodes = expert_node[layer];
  std::map<uint64_t, std::vector<std::pair<std::size_t, uint64_t>>> out;
  for (std::size_t p = 0; p < ids.size(); ++p) {
    TALVEK_CHECK_INDEX(ids[p], nodes.size());
    // The map keeps nodes in ascending order. Within a node, pairs stay in input order, and p is
    // the position in ids.
    out[nodes[ids[p]]].emplace_back(p, ids[p]);
  }
  return out;
}

bool migrate_to_node(const void* address, std::size_t length, uint64_t node, const Api& api) {
  // The node mask is one 64-bit unsigned long, so a node above 63 cannot be named.
  if (node > 63 || !available(api)) return false;
  const std::uintptr_t ps = page_size();
  const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(address);
  // Rounds the start down to a page and extends the span to the range's end. Example: page 4096,
  // address 0x1010, length 0x20 gives start 0x1000 and span 0x30.
  const std::uintptr_t start = addr & ~(ps - 1);
  const std::uintptr_t span = addr + length - start;
  const unsigned long mask = 1UL << node;
  // These are the Linux MPOL_BIND policy and the MPOL_MF_MOVE flag, so pages already placed
  // elsewhere are moved. The mask is passed as 64 bits.
  constexpr int kMpolBind = 2;
  constexpr unsigned kMpolMfMove = 2;
  if (api.mbind(reinterpret_cast<void*>(start), span, kMpolBind, &mask, 64, kMpolMfMove) != 0) {
    log::debug(log::kNuma, "mbind to node {} failed: {}", node, errno_text(errno));
    return false;
  }
  return true;
}

MigrationStats migrate_experts(std::span<const ExpertPages> experts, const Api& api) {
  MigrationStats st;
  const auto t0 = std::chrono::steady_clock::now();
  for (const ExpertPages& x : experts) {
    bool ok = true;
    for (const auto& [p, len] : x.ranges) {
      if (len == 0) continue;
      // Stops at the first failing array. Arrays moved before it stay moved.
      if (!migrate_to_node(p, len, x.node, api)) {
        ok = false;
        break;
      }
    }
    (ok ? st.migrated : st.failed) += 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  log::debug(log::kWeights, "NUMA migration (CPU experts): {} experts migrated, {} failed, in {:.1f}s", st.migrated,
            st.failed, secs);
  return st;
}

}  // namespace talvek::numa
