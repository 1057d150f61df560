// NUMA topology, expert placement and thread binding. libnuma is loaded at run
// time: a host without it (or where it reports unavailable) runs as one node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/pool.hpp"

namespace talvek::numa {

// The libnuma entry points used here. The default table comes from dlopen;
// tests supply their own to play a multi-node machine.
struct Api {
  int (*numa_available)() = nullptr;
  int (*numa_max_node)() = nullptr;
  int (*numa_num_configured_cpus)() = nullptr;
  int (*numa_node_of_cpu)(int) = nullptr;
  long (*mbind)(void*, unsigned long, int, const unsigned long*, unsigned long, unsigned) = nullptr;
  bool loaded = false;
};

// The process's libnuma (loaded once; `loaded` false when absent).
const Api& system_api();
// True when libnuma is present and numa_available() is not negative.
bool available(const Api& api = system_api());

struct NumaTopology {
  std::vector<std::vector<uint64_t>> node_cpus;
  std::vector<uint64_t> node_free_bytes;
  uint64_t num_nodes = 1;
};

// sysfs_root is "/sys" on a real host; tests point it at a fake tree.
NumaTopology detect(const Api& api = system_api(), const std::string& sysfs_root = "/sys");

// Expert e of every layer lives on node e mod num_nodes.
struct NumaExpertMap {
  std::vector<std::vector<uint64_t>> expert_node;
  uint64_t num_nodes = 1;

  static NumaExpertMap create(uint64_t layers, uint64_t experts_per_layer, uint64_t num_nodes);
  // node -> (position in ids, id) in input order. A layer or id outside the
  // map is an internal error.
  std::map<uint64_t, std::vector<std::pair<std::size_t, uint64_t>>> group_by_node(
      uint64_t layer, std::span<const uint64_t> ids) const;
};

// The CPUs the process may run on (its affinity mask), ascending.
std::vector<uint64_t> allowed_cpus();

// The pool's threads as one team per node, for the layer forwards: each team
// runs on the CPUs of its node that the process may run on (`allowed`), and
// the pool's thread count is spread over the teams in proportion to them. A
// node without such CPUs has no team of its own: its experts go to team
// (node mod teams). The teams are the process's (pool::Teams::get), so
// copies of this are cheap and engines of one machine share them.
struct NodeTeams {
  const pool::Teams* teams = nullptr;
  std::vector<std::size_t> team_of_node;  // node -> its team
  // Stealing between teams: a team out of its nodes' experts takes other
  // nodes' (reading their memory remotely). Off unless asked for.
  bool steal = false;

  // nullopt when fewer than two nodes have allowed CPUs (one team would be
  // the pool itself). Logs the teams.
  static std::optional<NodeTeams> create(const NumaTopology& topo, std::span<const uint64_t> allowed);
};

// Binds the pages of [address, address+length) to `node` and moves them there
// with one mbind call (start rounded down to a page). False when node > 63,
// NUMA is unavailable or mbind fails.
bool migrate_to_node(const void* address, std::size_t length, uint64_t node, const Api& api = system_api());

struct MigrationStats {
  uint64_t migrated = 0;
  uint64_t failed = 0;
};
// One expert's memory: its arrays and the node they belong on.
struct ExpertPages {
  uint64_t node = 0;
  std::vector<std::pair<const void*, std::size_t>> ranges;  // empty ranges are skipped
};
// Moves each expert's arrays to its node, one mbind per array; an expert
// counts as failed at its first failing array. Logs the summary line.
MigrationStats migrate_experts(std::span<const ExpertPages> experts, const Api& api = system_api());

}  // namespace talvek::numa
