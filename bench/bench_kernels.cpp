// Integer matmul kernels on one expert's w13 (2*768 x 2048) and w2 (2048 x 768)
// matrices, INT4 and INT8, serial and parallel, with the weights hot in cache
// and streamed from a set of distinct experts far larger than the last-level
// cache; plus the Marlin repack of one w13 matrix and the weight quantizers
// (`--quantize`: those alone).
//
// DRAM bandwidth on a shared VM drifts from minute to minute, so every kernel
// figure is paired with a probe run just before it and the median of the
// per-pair ratios is reported.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "bench_common.hpp"
#include "core/aligned_vec.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/pool.hpp"
#include "kernels/matmul.hpp"
#include "weights/marlin.hpp"
#include "weights/quantize.hpp"

using namespace talvek;

namespace {

// One quantized matrix as a matmul reads it: packed weight words plus one bf16 scale per group of
// gs along k for each of the n columns. For INT4 w13 (k 2048, n 1536), bytes() gives 393216 words
// * 4 + 24576 scales * 2 = 1622016.
struct Mat {
  AVec<uint32_t> packed;
  AVec<uint16_t> scales;
  std::size_t bytes() const { return packed.size() * 4 + scales.size() * 2; }
};

// Word counts: INT4 packs eight values per 32-bit word along k, so (k/8)*n words, while INT8 packs
// four per word with n*k rounded up. Weights are random bits, scales fall in [0.001, 0.01099], and
// the seed makes each streamed matrix distinct.
Mat make_mat(unsigned bits, std::size_t k, std::size_t n, std::size_t gs, uint32_t seed) {
  std::mt19937 rng(seed);
  Mat m;
  m.packed.resize(bits == 4 ? (k / 8) * n : (n * k + 3) / 4);
  for (auto& w : m.packed) w = rng();
  m.scales.resize((k / gs) * n);
  for (auto& s : m.scales) s = f32_to_bf16(0.001f + (rng() % 1000) * 1e-5f);
  return m;
}

// k is the activation length the kernel reduces over and n the number of outputs.
struct Case {
  const char* name;
  std::size_t k, n;
};

void run_matmul(unsigned bits, bool parallel, const Mat& m, std::span<const int16_t> a, std::span<const float> sa,
                std::span<float> out, std::size_t k, std::size_t n, std::size_t gs) {
  // The QMatrix is built anew on each call from the Mat's buffers, and the flag picks the parallel
  // or the serial kernel.
  const QMatrix w{m.packed, m.scales, bits == 4 ? QBits::Int4 : QBits::Int8, k, n, gs};
  (parallel ? matmul_parallel : matmul)(w, {a, sa}, out);
}

}  // namespace

// Weight quantization of a 1536 x 2048 matrix of Gaussian values, one core:
// GB/s of BF16 read, per level, rule and group size.
void quantize_bench() {
  std::vector<uint16_t> bf(1536 * 2048);
  std::mt19937 rng(4);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (auto& v : bf) v = f32_to_bf16(normal(rng));
  // Scalar is always measured; AVX2 and AVX-512 only where the CPU reports them.
  std::vector<Isa> levels{Isa::Scalar};
  for (Isa isa : {Isa::Avx2, Isa::Avx512})
    if (isa_detected(isa)) levels.push_back(isa);
  for (Isa lvl : levels) {
    set_isa_cap(lvl);
    for (Quantizer qz : {Quantizer::Absmax, Quantizer::Mse})
      for (uint64_t gs : {32u, 128u}) {
        // Scalar runs are slow, so they repeat fewer times; the time is averaged per call.
        const int reps = lvl == Isa::Scalar ? 2 : 10;
        const double t0 = bench::now();
        for (int r = 0; r < reps; ++r) (void)quantize_int4(bf, 1536, 2048, gs, qz);
        const double dt = (bench::now() - t0) / reps;
        // GB/s counts the BF16 input at 2 bytes an element, 1536*2048*2 = 6291456 bytes per call.
        std::printf("quantize_int4 %-6s %-7s gs%-4llu 1536x2048: %.2f ms, %.2f GB/s of BF16 (one core)\n",
                    isa_name(lvl), quantizer_name(qz), static_cast<unsigned long long>(gs), dt * 1e3,
                    static_cast<double>(bf.size() * 2) / dt / 1e9);
      }
  }
  // Lifts the cap so code after this runs at the detected level.
  clear_isa_cap();
}

int main(int argc, char** argv) {
  bench::Options opt{5};
  std::size_t stream_mb = 1024;
  bool quantize_only = false;  // --quantize: the weight quantizers alone
  for (int i = 1; i < argc; ++i) {
    if (opt.take(i, argc, argv)) continue;
    if (!std::strcmp(argv[i], "--stream-mb") && i + 1 < argc) stream_mb = std::strtoull(argv[++i], nullptr, 10);
    if (!std::strcmp(argv[i], "--quantize")) quantize_only = true;
  }
  const int pairs = opt.pairs;
  if (!isa_detected(Isa::Avx2)) {
    std::puts("AVX2 + FMA required");
    return 1;
  }
  // Returns before the pool starts, since the quantizers run on one core.
  if (quantize_only) {
    quantize_bench();
    return 0;
  }
  pool::ensure_init();
  const unsigned threads = static_cast<unsigned>(pool::num_threads());
  bench::Probes probe;
  const std::size_t gs = 128;
  const Case cases[] = {{"w13 2*768x2048", 2048, 1536}, {"w2 2048x768", 768, 2048}};
  std::printf("pool threads: %u; pairs per figure: %d; streamed set: %zu MB\n", threads, pairs, stream_mb);
  std::printf("%-8s %-16s %-4s %-8s %-7s %10s %10s %7s\n", "isa", "matrix", "bits", "mode", "data", "GB/s", "DRAM GB/s",
              "ratio");
  for (Isa lvl : bench::levels(opt)) {
    set_isa_cap(lvl);
    for (const auto& c : cases) {
      for (unsigned bits : {4u, 8u}) {
        if (!opt.wants_bits(bits)) continue;
        std::vector<int16_t> a(c.k);
        std::mt19937 rng(7);
        // rng() % 65535 is 0..65534, so values span [-32767, 32767].
        for (auto& v : a) v = static_cast<int16_t>(rng() % 65535 - 32767);
        // One activation scale per group: 2048/128 = 16 for w13, 768/128 = 6 for w2.
        std::vector<float> sa(c.k / gs, 1e-4f), out(c.n);
        const Mat hot = make_mat(bits, c.k, c.n, gs, 1);
        // Enough distinct matrices to total stream_mb MB, at least one: INT4 w13 at 1024 MB gives
        // 1024000000/1622016 = 631.
        const std::size_t count = std::max<std::size_t>(1, stream_mb * 1000000 / hot.bytes());
        std::vector<Mat> set;
        for (std::size_t i = 0; i < count; ++i) set.push_back(make_mat(bits, c.k, c.n, gs, 100 + i));
        for (bool parallel : {false, true}) {
          // The probe uses the kernel's own thread count, so the ratio compares like with like.
          const unsigned probe_threads = parallel ? threads : 1;
          for (bool stream : {false, true}) {
            std::vector<double> ratios, gbps, dram;
            for (int p = 0; p < pairs; ++p) {
              // A fresh probe just before each run, so a drift in bandwidth reaches both figures
              // of a pair.
              const double bw = probe.measure(probe_threads);
              double bytes = 0;
              const double t0 = bench::now();
              if (stream) {
                for (const auto& m : set) {
                  run_matmul(bits, parallel, m, a, sa, out, c.k, c.n, gs);
                  bytes += m.bytes();
                }
              } else {
                // Hot runs repeat one matrix about 200 MB worth, at least 50 times: INT4 w13 gives
                // 200000000/1622016 = 123 reps.
                const int reps = static_cast<int>(std::max<std::size_t>(50, 200000000 / hot.bytes()));
                for (int r = 0; r < reps; ++r) run_matmul(bits, parallel, hot, a, sa, out, c.k, c.n, gs);
                bytes = static_cast<double>(hot.bytes()) * reps;
              }
              // Weight bytes read over elapsed seconds, then divided by the paired probe.
              const double g = bytes / (bench::now() - t0) / 1e9;
              gbps.push_back(g);
              dram.push_back(bw);
              ratios.push_back(g / bw);
            }
            // Each row reports medians over the pairs, taken separately for each column.
            std::printf("%-8s %-16s %-4u %-8s %-7s %10.1f %10.1f %7.2f\n", isa_name(lvl), c.name, bits,
                        parallel ? "parallel" : "serial", stream ? "stream" : "hot", bench::median(gbps),
                        bench::median(dram), bench::median(ratios));
          }
        }
      }
    }
  }
  clear_isa_cap();

  // Marlin repack of one INT4 w13 matrix (1536 x 2048), one core.
  std::vector<uint16_t> bf(1536 * 2048);
  std::mt19937 rng(3);
  // BF16 values on a grid of 0.001 in [-1, 1].
  for (auto& v : bf) v = f32_to_bf16(static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 1e-3f);
  for (unsigned bits : {4u, 8u}) {
    const int reps = 20;
    std::size_t out_bytes = 0;
    double t0 = 0, dt = 0;
    // Quantization happens once, outside the timed loop, so only the repack is timed.
    if (bits == 4) {
      const auto q = quantize_int4(bf, 1536, 2048, 128);
      t0 = bench::now();
      for (int r = 0; r < reps; ++r) {
        auto m = marlin_repack(q);
        // Taken from the last repetition; every repetition yields the same size.
        out_bytes = m.packed.size() * 4 + m.scales.size() * 2;
      }
    } else {
      const auto q = quantize_int8(bf, 1536, 2048, 128);
      t0 = bench::now();
      for (int r = 0; r < reps; ++r) {
        auto m = marlin_repack_int8(q);
        out_bytes = m.packed.size() * 4 + m.scales.size() * 2;
      }
    }
    dt = (bench::now() - t0) / reps;
    std::printf("marlin_repack%s 1536x2048 gs128: %.2f ms per matrix, %.0f MB/s of packed output (one core)\n",
                bits == 4 ? "" : "_int8", dt * 1e3, static_cast<double>(out_bytes) / dt / 1e6);
  }

  // Without --quantize, the quantizer table follows the kernel and repack figures.
  quantize_bench();
  return 0;
}
