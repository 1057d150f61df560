// One GGUF -> CPU-layout cache build, timed: the child process of
// bench_gguf_cache.py, which writes the GGUF file, warms the page cache and
// samples this process's memory while it runs.
//
//   bench_gguf_cache GGUF OUT HIDDEN INTER EXPERTS LAYERS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_common.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "weights/gguf_cache.hpp"
#include "weights/store.hpp"

using namespace talvek;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s GGUF OUT HIDDEN INTER EXPERTS LAYERS\n", argv[0]);
    return 2;
  }
  log::init_from_env();
  pool::ensure_init();
  ModelConfig cfg;
  cfg.hidden_size = std::strtoull(argv[3], nullptr, 10);
  cfg.moe_intermediate_size = std::strtoull(argv[4], nullptr, 10);
  cfg.n_routed_experts = std::strtoull(argv[5], nullptr, 10);
  cfg.num_experts_per_tok = 8;
  const uint64_t layers = std::strtoull(argv[6], nullptr, 10);
  cfg.num_hidden_layers = layers;
  const double t0 = bench::now();
  auto r = streaming_build_cpu_cache_from_gguf({argv[1], cfg, 128, layers, argv[2], 1});
  const double dt = bench::now() - t0;
  if (!r) {
    std::fprintf(stderr, "build failed: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("TIME %.4f W13 %u W2 %u\n", dt, r->w13, r->w2);
  return 0;
}
