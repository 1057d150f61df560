// What the cache sidecar costs a load: checking the identity of a model's
// shards, and checking the records read against their per-layer checksums.
//
//   - identity: a model of 20 shards of 5.4 GB (107 GB, sparse files with
//     real safetensors headers, written to --dir) identified as a load does
//     it (the index, each shard's header and eight pages); best and median of
//     --runs, page cache warm (the pages of a sparse file are holes, so a cold
//     disk adds what its reads of 20 headers and 160 pages cost);
//   - verification: a cache file of random records (--gb GB, 4 layers) mapped
//     and populated, its layers verified on the pool, beside one thread
//     summing it with one and with three interleaved CRC streams.
//
//   build/py/bench/bench_sidecar [--dir DIR] [--gb 1.2] [--runs 5]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "bench_common.hpp"
#include "core/checksum.hpp"
#include "core/mmap.hpp"
#include "core/pool.hpp"
#include "weights/cache_sidecar.hpp"

namespace fs = std::filesystem;
using namespace talvek;

namespace {

void write_sparse_model(const fs::path& dir, int shards, int layers_per_shard, uint64_t shard_bytes) {
  fs::create_directories(dir);
  std::string index = R"({"metadata": {}, "weight_map": {)";
  bool first = true;
  for (int s = 0; s < shards; ++s) {
    const std::string name = fmt::format("model-{:05d}-of-{:05d}.safetensors", s + 1, shards);
    std::string header = "{";
    const uint64_t per = shard_bytes / (layers_per_shard * 100) / 2 * 2;
    uint64_t off = 0;
    for (int l = 0; l < layers_per_shard; ++l)
      for (int e = 0; e < 100; ++e) {
        const std::string t =
            fmt::format("model.layers.{}.mlp.experts.{}.gate_proj.weight", s * layers_per_shard + l, e);
        header += fmt::format(R"({}"{}": {{"dtype": "BF16", "shape": [{}], "data_offsets": [{}, {}]}})",
                              off == 0 ? "" : ", ", t, per / 2, off, off + per);
        index += fmt::format(R"({}"{}": "{}")", first ? "" : ", ", t, name);
        first = false;
        off += per;
      }
    header += "}";
    while (header.size() % 8) header += ' ';
    const uint64_t n = header.size();
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(&n), 8);
    f << header;
    f.close();
    fs::resize_file(dir / name, 8 + n + off);
  }
  index += "}}";
  std::ofstream(dir / "model.safetensors.index.json") << index;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / fmt::format("talvek_bench_sidecar_{}", ::getpid());
  double gb = 1.2;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--gb") gb = std::atof(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }

  const int shards = 20, per_shard = 3;
  const fs::path model = dir / "model";
  write_sparse_model(model, shards, per_shard, uint64_t{5400} << 20);
  uint64_t total = 0;
  for (const auto& f : fs::directory_iterator(model)) total += f.file_size();
  ModelConfig cfg;
  cfg.num_hidden_layers = shards * per_shard;
  std::vector<double> ident;
  for (int r = 0; r < runs; ++r) {
    const double t0 = bench::now();
    auto s = CacheSources::shards(model.string(), cfg, cfg.num_hidden_layers);
    auto ids = s.identify();
    ident.push_back(bench::now() - t0);
    if (!ids) {
      std::fprintf(stderr, "identity failed: %s\n", ids.error().c_str());
      return 1;
    }
  }
  std::printf("shard identity of a %.0f GB model in %d shards: best %.1f ms, median %.1f ms\n", total / 1e9, shards,
              *std::min_element(ident.begin(), ident.end()) * 1e3, bench::median(ident) * 1e3);

  // A cache of random records: 4 layers x 128 experts.
  const uint64_t layers = 4, experts = 128;
  const uint64_t record = static_cast<uint64_t>(gb * 1e9) / (layers * experts) / 64 * 64;
  const CacheLayout layout{layers, experts, record, 0};
  const std::string cache = (dir / "experts_cpu_int4_g128.bin").string();
  {
    std::ofstream f(cache, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> buf(1 << 17);
    for (uint64_t left = layout.file_bytes(); left > 0;) {
      for (auto& x : buf) x = rng();
      const uint64_t n = std::min<uint64_t>(left, buf.size() * 8);
      f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  auto sidecar = sidecar_of_file(cache, layout, {}, {});
  if (!sidecar) {
    std::fprintf(stderr, "%s\n", sidecar.error().c_str());
    return 1;
  }
  auto m = MappedFile::open(cache);
  m->advise_all(MappedFile::Advice::PopulateRead);
  std::vector<double> verify, one, three;
  for (int r = 0; r < runs; ++r) {
    double t0 = bench::now();
    if (!verify_cache_layers(&*sidecar, *m, 0, layers)) return 1;
    verify.push_back(bench::now() - t0);
    t0 = bench::now();
    volatile uint32_t c1 = crc32c(0, std::span(m->data(), m->size()));
    one.push_back(bench::now() - t0);
    t0 = bench::now();
    volatile uint32_t c3 = record_checksum(std::span(m->data(), m->size()));
    three.push_back(bench::now() - t0);
    (void)c1;
    (void)c3;
  }
  const double bytes = static_cast<double>(m->size());
  std::printf("verification of a %.2f GB cache, page cache warm: %.1f GB/s on %zu threads; one thread: %.1f GB/s "
              "(one CRC stream), %.1f GB/s (three)\n",
              bytes / 1e9, bytes / bench::median(verify) / 1e9, pool::num_threads(),
              bytes / bench::median(one) / 1e9, bytes / bench::median(three) / 1e9);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
