// The model load, fuzzed: small valid GGUF models (merged and per-expert
// experts, K-quants and 32-blocks, shared experts, a 64-byte alignment) are
// mutated in their bytes and their structure (type ids, dimensions, offsets,
// the alignment, counts, truncation), then loaded the way `load` loads them,
// in the converted (GGUF-derived cache) and the native form, and a loaded
// model runs one token. Nothing may read outside what it owns (the ASan +
// UBSan build runs this), and a hidden state holding NaN or an infinity must
// come out NaN in every value whatever the weights.
//
// The entry point has libFuzzer's shape (the first byte picks the model and
// the CPU form: seed s % seeds, native when (s / seeds) is odd; the rest is
// the GGUF file). Built with clang and libFuzzer (tests/fuzz/CMakeLists.txt)
// it is fuzz_gguf_load, whose seed corpus it writes itself:
//   fuzz_gguf_load -talvek_write_seeds=DIR      (every seed in both forms)
//   fuzz_gguf_load [libFuzzer flags] DIR
// Where clang is missing, main() below is a mutation loop of its own that
// knows the files' structure, without coverage feedback, so that the GCC
// builds (and their sanitizer build) run it:
//   talvek_fuzz_load [--seconds N] [--runs N] [--seed N]
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compute/layer_forward.hpp"
#include "core/bf16.hpp"
#include "core/log.hpp"
#include "kernels/ggml_types.hpp"
#include "weights/load.hpp"

namespace fs = std::filesystem;
using namespace talvek;

namespace {

// ------------------------------------------------------------------ seeds

struct Tensor {
  // A tensor as gguf_file writes it: its name, dimensions, GGML type id and already-encoded data
  // bytes.
  std::string name;
  std::vector<uint64_t> dims;  // fastest-varying first
  GgmlType type;
  std::vector<uint8_t> data;
};

// Byte positions of the directory fields of a written file, for mutations
// that know the structure.
struct Layout {
  // These are the positions of the tensor count, the metadata count, every dimension and every
  // data offset, all 8-byte fields.
  std::vector<std::size_t> u64_fields;  // counts, dims, offsets
  std::vector<std::size_t> type_fields;
  // Each position marks a 4-byte dimension count, and its dimensions follow directly; case 3 of
  // mutate relies on that.
  std::vector<std::size_t> ndims_fields;
  // This is set only when the file carries a general.alignment key.
  std::optional<std::size_t> alignment_field;
  // Mutations treat the bytes before this offset as header and directory, and the bytes from it on
  // as tensor data.
  std::size_t data_start = 0;
};

struct Seed {
  std::string dir;  // model directory: config.json and BF16 safetensors
  std::vector<uint8_t> gguf;
  Layout layout;
  uint64_t hidden = 0, experts = 0;
};

// put appends a value's raw bytes and returns where they start, which gguf_file records in the
// Layout; str writes a 64-bit length and then the characters, with no terminator.
struct Writer {
  std::vector<uint8_t> b;
  template <class T>
  std::size_t put(T v) {
    const std::size_t at = b.size();
    b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
    return at;
  }
  void str(const std::string& s) {
    put<uint64_t>(s.size());
    b.insert(b.end(), s.begin(), s.end());
  }
};

uint16_t f16_bits(float f) {  // values of magnitude 2^-14 to 2^15 only
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (x >> 16) & 0x8000;
  const int32_t exp = static_cast<int32_t>((x >> 23) & 0xFF) - 127 + 15;
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exp) << 10) | ((x >> 13) & 0x3FF));
}

// Random blocks of `n` values with finite scales (any other byte is valid).
std::vector<uint8_t> random_blocks(GgmlType t, uint64_t n, std::mt19937_64& rng) {
  const uint64_t be = ggml_block_elems(t), bb = ggml_block_bytes(t);
  std::vector<uint8_t> out(n / be * bb);
  std::uniform_real_distribution<float> value(-0.1f, 0.1f);
  // Float types are written value by value: F32 as 4 raw bytes, F16 and BF16 as 2 bytes each.
  if (t == GgmlType::F16 || t == GgmlType::BF16 || t == GgmlType::F32) {  // finite values
    for (uint64_t i = 0; i < n; ++i) {
      const float v = value(rng);
      if (t == GgmlType::F32) std::memcpy(out.data() + 4 * i, &v, 4);
      // Zero is swapped for 0.001 because f16_bits would give it an exponent of 0 − 127 + 15 =
      // −112.
      const uint16_t h = t == GgmlType::F16 ? f16_bits(v == 0.0f ? 0.001f : v) : f32_to_bf16(v);
      if (t != GgmlType::F32) std::memcpy(out.data() + 2 * i, &h, 2);
    }
    return out;
  }
  // Quantized blocks start as random bytes. Only the f16 scale fields at the offsets listed below
  // are overwritten, and types not listed keep every byte random.
  for (auto& x : out) x = static_cast<uint8_t>(rng());
  std::vector<std::size_t> f16_fields;
  switch (t) {
    case GgmlType::Q4_0: case GgmlType::Q5_0: case GgmlType::Q8_0: f16_fields = {0}; break;
    case GgmlType::Q4_K: case GgmlType::Q5_K: f16_fields = {0, 2}; break;
    case GgmlType::Q6_K: f16_fields = {208}; break;
    default: break;
  }
  std::uniform_real_distribution<float> scale(0.004f, 0.016f);
  for (std::size_t blk = 0; blk < out.size() / bb; ++blk)
    for (std::size_t off : f16_fields) {
      const uint16_t h = f16_bits(scale(rng) * (rng() % 2 ? 1.0f : -1.0f));
      std::memcpy(out.data() + blk * bb + off, &h, 2);
    }
  return out;
}

// It writes the header, metadata, directory, padding and data in that order, and records each
// field that mutate targets.
std::vector<uint8_t> gguf_file(const std::vector<Tensor>& tensors, uint32_t alignment, Layout& layout) {
  Writer w;
  w.put<uint32_t>(0x46554747);
  w.put<uint32_t>(3);
  layout.u64_fields.push_back(w.put<uint64_t>(tensors.size()));
  // The metadata count is 3 when general.alignment is written and 2 otherwise, matching the keys
  // below.
  layout.u64_fields.push_back(w.put<uint64_t>(alignment != 0 ? 3 : 2));
  w.str("general.architecture");
  // The uint32 before each value is its value type, matching the string or uint32 written after
  // it.
  w.put<uint32_t>(8);
  w.str("qwen3moe");
  w.str("general.name");
  w.put<uint32_t>(8);
  w.str("fuzz");
  if (alignment != 0) {
    w.str("general.alignment");
    w.put<uint32_t>(4);
    layout.alignment_field = w.put<uint32_t>(alignment);
  }
  const uint64_t align = alignment != 0 ? alignment : 32;
  uint64_t offset = 0;
  for (const auto& t : tensors) {
    w.str(t.name);
    layout.ndims_fields.push_back(w.put<uint32_t>(static_cast<uint32_t>(t.dims.size())));
    for (uint64_t d : t.dims) layout.u64_fields.push_back(w.put<uint64_t>(d));
    layout.type_fields.push_back(w.put<uint32_t>(static_cast<uint32_t>(t.type)));
    // Offsets count from the data start and advance by each tensor's size rounded up to the
    // alignment, so 100 bytes at alignment 32 move the next offset by 128.
    layout.u64_fields.push_back(w.put<uint64_t>(offset));
    offset += (t.data.size() + align - 1) / align * align;
  }
  while (w.b.size() % align) w.b.push_back(0);
  layout.data_start = w.b.size();
  for (const auto& t : tensors) {
    w.b.insert(w.b.end(), t.data.begin(), t.data.end());
    while ((w.b.size() - layout.data_start) % align) w.b.push_back(0);
  }
  return w.b;
}

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// config.json and one safetensors shard of BF16 experts (the Marlin side).
void write_model_dir(const fs::path& dir, uint64_t hidden, uint64_t inter, uint64_t experts, uint64_t layers,
                     uint64_t shared, std::mt19937_64& rng) {
  fs::create_directories(dir);
  write_text(dir / "config.json",
             fmt::format(R"({{"hidden_size": {}, "moe_intermediate_size": {}, "n_routed_experts": {}, )"
                         R"("num_experts_per_tok": 2, "num_hidden_layers": {}, "first_k_dense_replace": 0, )"
                         R"("n_shared_experts": {}}})",
                         hidden, inter, experts, layers, shared));
  struct Entry {
    std::string name;
    uint64_t rows, cols;
  };
  std::vector<Entry> entries;
  // Each expert gets gate_proj and up_proj of inter rows by hidden columns and down_proj the
  // transpose shape, while shared experts use shared*inter in place of inter.
  for (uint64_t l = 0; l < layers; ++l) {
    for (uint64_t e = 0; e < experts; ++e)
      for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
        const bool down = std::string(p) == "down_proj";
        entries.push_back({fmt::format("model.layers.{}.mlp.experts.{}.{}.weight", l, e, p), down ? hidden : inter,
                           down ? inter : hidden});
      }
    if (shared > 0)
      for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
        const bool down = std::string(p) == "down_proj";
        entries.push_back({fmt::format("model.layers.{}.mlp.shared_experts.{}.weight", l, p),
                           down ? hidden : shared * inter, down ? shared * inter : hidden});
      }
  }
  std::string header = "{";
  std::string index = R"({"metadata": {}, "weight_map": {)";
  // off accumulates two bytes per element, giving consecutive data_offsets ranges from zero.
  uint64_t off = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const uint64_t bytes = e.rows * e.cols * 2;
    header += fmt::format(R"({}"{}": {{"dtype": "BF16", "shape": [{}, {}], "data_offsets": [{}, {}]}})",
                          i ? ", " : "", e.name, e.rows, e.cols, off, off + bytes);
    index += fmt::format(R"({}"{}": "model-00001-of-00001.safetensors")", i ? ", " : "", e.name);
    off += bytes;
  }
  header += "}";
  index += "}}";
  while (header.size() % 8) header += ' ';
  std::ofstream shard(dir / "model-00001-of-00001.safetensors", std::ios::binary);
  const uint64_t hlen = header.size();
  shard.write(reinterpret_cast<const char*>(&hlen), 8);
  shard << header;
  std::normal_distribution<float> d(0.0f, 0.05f);
  // Exactly off/2 BF16 values fill the ranges the header declared.
  for (uint64_t i = 0; i < off / 2; ++i) {
    const uint16_t v = f32_to_bf16(d(rng));
    shard.write(reinterpret_cast<const char*>(&v), 2);
  }
  write_text(dir / "model.safetensors.index.json", index);
}

struct SeedSpec {
  uint64_t hidden, inter, experts, layers, shared;
  GgmlType gate_up, down;
  bool merged;
  uint32_t alignment;
};

// It builds GGUF tensors of the same shapes as the safetensors experts, with dimensions
// fastest-varying first: gate and up are {hidden, inter}, down is {inter, hidden}.
Seed make_seed(const fs::path& root, int i, const SeedSpec& s, std::mt19937_64& rng) {
  Seed seed;
  const fs::path dir = root / fmt::format("model{}", i);
  write_model_dir(dir, s.hidden, s.inter, s.experts, s.layers, s.shared, rng);
  std::vector<Tensor> tensors;
  const char* proj[3] = {"gate", "up", "down"};
  for (uint64_t l = 0; l < s.layers; ++l) {
    for (int p = 0; p < 3; ++p) {
      const GgmlType t = p == 2 ? s.down : s.gate_up;
      const std::vector<uint64_t> dims = p == 2 ? std::vector<uint64_t>{s.inter, s.hidden}
                                                 : std::vector<uint64_t>{s.hidden, s.inter};
      // Merged seeds hold one tensor per layer and projection, with the expert count as a third
      // dimension; the others hold one tensor per expert.
      if (s.merged) {
        auto d = dims;
        d.push_back(s.experts);
        tensors.push_back({fmt::format("blk.{}.ffn_{}_exps.weight", l, proj[p]), d, t,
                           random_blocks(t, s.hidden * s.inter * s.experts, rng)});
      } else {
        for (uint64_t e = 0; e < s.experts; ++e)
          tensors.push_back({fmt::format("blk.{}.ffn_{}.{}.weight", l, proj[p], e), dims, t,
                             random_blocks(t, s.hidden * s.inter, rng)});
      }
    }
    if (s.shared > 0)
      for (int p = 0; p < 3; ++p) {
        const GgmlType t = p == 2 ? s.down : s.gate_up;
        const uint64_t S = s.shared * s.inter;
        tensors.push_back({fmt::format("blk.{}.ffn_{}_shexp.weight", l, proj[p]),
                           p == 2 ? std::vector<uint64_t>{S, s.hidden} : std::vector<uint64_t>{s.hidden, S}, t,
                           random_blocks(t, s.hidden * S, rng)});
      }
  }
  std::vector<float> norm(s.hidden, 1.0f);
  std::vector<uint8_t> norm_bytes(norm.size() * 4);
  std::memcpy(norm_bytes.data(), norm.data(), norm_bytes.size());
  tensors.push_back({"output_norm.weight", {s.hidden}, GgmlType::F32, norm_bytes});
  seed.dir = dir.string();
  seed.gguf = gguf_file(tensors, s.alignment, seed.layout);
  seed.hidden = s.hidden;
  seed.experts = s.experts;
  return seed;
}

// These are shared by every input: the seeds setup builds once, their root directory, and counts
// of inputs that loaded and that passed the token check.
std::vector<Seed> g_seeds;
fs::path g_root;
uint64_t g_loads = 0, g_forwards = 0;

void setup() {
  // The libFuzzer entry calls this on every input, so only the first call builds anything.
  if (!g_seeds.empty()) return;
  log::set_filter("off");
  // The directory name carries the process id, so concurrent runs keep separate model directories.
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  g_root = base / fmt::format("talvek_fuzz_load_{}", ::getpid());
  fs::create_directories(g_root);
  // A fixed generator seed gives the same weights in every run.
  std::mt19937_64 rng(1);
  // The fields are hidden, inter, experts, layers, shared, gate/up type, down type, merged and
  // alignment. Only the third spec writes an alignment key.
  const SeedSpec specs[] = {
      {256, 256, 4, 2, 1, GgmlType::Q4_K, GgmlType::Q6_K, true, 0},
      {64, 32, 4, 1, 0, GgmlType::Q8_0, GgmlType::Q8_0, false, 0},
      {128, 64, 4, 1, 0, GgmlType::Q4_0, GgmlType::Q8_0, true, 64},
      {64, 64, 4, 1, 1, GgmlType::F16, GgmlType::Q5_0, true, 0},
  };
  for (const auto& s : specs) g_seeds.push_back(make_seed(g_root, static_cast<int>(g_seeds.size()), s, rng));
}

// std::abort runs no atexit handler and skips main's cleanup, so failure.bin stays for replay.
[[noreturn]] void property_failed(const std::string& what, const uint8_t* data, size_t size) {
  const std::string path = (g_root / "failure.bin").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::fprintf(stderr, "fuzz_gguf_load: %s (input kept in %s)\n", what.c_str(), path.c_str());
  std::abort();
}

// One model's worth of input: the seed index, then the GGUF bytes.
void run_one(const uint8_t* data, size_t size) {
  if (size < 2) return;
  // The first byte picks the seed by modulo and the form by its quotient's parity: with four
  // seeds, 5 gives seed 1 native and 2 gives seed 2 converted.
  const Seed& seed = g_seeds[data[0] % g_seeds.size()];
  const bool native = (data[0] / g_seeds.size()) % 2 == 1;
  const std::string path = seed.dir + "/model.gguf";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  LoadRequest req;
  req.model_dir = seed.dir;
  req.gguf_path = path;
  req.gguf_native = native;
  auto store = load_from_gguf(req);
  // A refused file ends the input quietly, since only memory errors and the NaN rule count as
  // failures.
  if (!store) return;
  ++g_loads;
  // One token: a clean hidden state, then the same with a non-finite value.
  const uint64_t h = store->config.hidden_size;
  LayerScratch scratch = LayerScratch::create(*store, true);
  std::vector<uint16_t> hidden(h);
  // Seeding from the input size makes the hidden state and the poisoned position repeat for the
  // same input.
  std::mt19937 rng(static_cast<uint32_t>(size));
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (auto& x : hidden) x = f32_to_bf16(d(rng));
  // The token is routed to the first and last expert with weights 0.6 and 0.4.
  const std::vector<uint64_t> ids = {0, seed.experts - 1};
  const std::vector<float> weights = {0.6f, 0.4f};
  std::vector<float> out(h);
  // Clean outputs are not checked, so these serial and parallel passes only exercise the memory
  // checks.
  for (bool parallel : {false, true})
    token_forward(*store, 0, hidden, ids, weights, out, scratch, {true, parallel, nullptr});
  hidden[rng() % h] = f32_to_bf16(rng() % 2 ? std::numeric_limits<float>::quiet_NaN()
                                            : (rng() % 2 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity());
  token_forward(*store, 0, hidden, ids, weights, out, scratch, {true, false, nullptr});
  for (float v : out)
    if (!std::isnan(v)) property_failed(fmt::format("a non-finite hidden state gave the finite output {}", v), data, size);
  // Only inputs that passed the NaN check are counted, which main uses to judge the unmutated
  // seeds.
  ++g_forwards;
}

// ------------------------------------------------------------------ mutations

template <class T>
void poke(std::vector<uint8_t>& b, std::size_t at, T v) {
  // Writes past the end are dropped, because truncation or removed bytes can leave recorded
  // positions beyond the file.
  if (at + sizeof v <= b.size()) std::memcpy(b.data() + at, &v, sizeof v);
}

template <class T>
T peek(const std::vector<uint8_t>& b, std::size_t at) {
  T v{};
  if (at + sizeof v <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// These are boundary values plus values near the old one, and old−1 on zero wraps to UINT64_MAX.
uint64_t interesting(std::mt19937_64& rng, uint64_t old) {
  const uint64_t values[] = {0, 1, 2, 31, 32, 33, 63, 64, 255, 256, 257, 4096, 65536, UINT32_MAX, UINT64_MAX,
                             uint64_t{1} << 62, old * 2, old / 2, old + 1, old - 1, old + 32, old - 32};
  return values[rng() % std::size(values)];
}

void mutate(std::vector<uint8_t>& b, const Layout& l, std::mt19937_64& rng) {
  const uint32_t types[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 30, 4, 31, 1000,
                            16, 20, 23, 24, 28, 34, 39, 40, 42, 43};
  // There are one to three mutations. The loop stops on an empty file because cases 7 and 8 take a
  // position modulo the size.
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < n && !b.empty(); ++k) {
    // Cases 1 and 2 share the u64 mutation, giving it double weight, and 9 falls to the default.
    switch (rng() % 10) {
      case 0: {  // a type id
        const std::size_t at = l.type_fields[rng() % l.type_fields.size()];
        poke<uint32_t>(b, at, types[rng() % std::size(types)]);
        break;
      }
      case 1:
      case 2: {  // a dimension, offset or count
        const std::size_t at = l.u64_fields[rng() % l.u64_fields.size()];
        poke<uint64_t>(b, at, interesting(rng, peek<uint64_t>(b, at)));
        break;
      }
      case 3: {  // two dimensions swapped, or the number of them
        const std::size_t i = rng() % l.ndims_fields.size(), at = l.ndims_fields[i];
        const uint32_t nd = peek<uint32_t>(b, at);
        // A third of the time, or with fewer than two dimensions, the count itself changes;
        // otherwise the first two dimensions, at at+4 and at+12, trade places.
        if (rng() % 3 == 0 || nd < 2) {
          poke<uint32_t>(b, at, static_cast<uint32_t>(interesting(rng, nd)));
        } else {
          const uint64_t d0 = peek<uint64_t>(b, at + 4), d1 = peek<uint64_t>(b, at + 12);
          poke<uint64_t>(b, at + 4, d1);
          poke<uint64_t>(b, at + 12, d0);
        }
        break;
      }
      case 4: {  // the alignment
        if (!l.alignment_field) break;
        const uint32_t values[] = {0, 1, 8, 16, 32, 48, 64, 128, 4096, 1u << 31, UINT32_MAX};
        poke<uint32_t>(b, *l.alignment_field, values[rng() % std::size(values)]);
        break;
      }
      case 5:  // cut short
        b.resize(rng() % (b.size() + 1));
        break;
      case 6: {  // a byte of the data (scales included)
        if (b.size() > l.data_start) b[l.data_start + rng() % (b.size() - l.data_start)] = static_cast<uint8_t>(rng());
        break;
      }
      case 7: {  // a byte of the header and directory
        b[rng() % std::min(b.size(), l.data_start)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      }
      case 8: {  // bytes inserted or removed inside the directory
        // Insertions and removals here shift every later field, so later pokes may hit other bytes
        // than recorded.
        const std::size_t at = rng() % std::min(b.size(), l.data_start);
        if (rng() % 2)
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 8, static_cast<uint8_t>(rng()));
        else
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + rng() % 8)));
        break;
      }
      default: {  // an f16 scale made infinite, NaN or huge
        // The guard leaves at least three data bytes, so the modulus below is nonzero.
        if (b.size() <= l.data_start + 2) break;
        const uint16_t values[] = {0x7C00, 0xFC00, 0x7E00, 0x7BFF, 0x0000, 0x0001};
        poke<uint16_t>(b, l.data_start + (rng() % (b.size() - l.data_start - 1)), values[rng() % std::size(values)]);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  run_one(data, size);
  return 0;
}

#if defined(TALVEK_LIBFUZZER)
// The model directories live as long as the fuzzer; -talvek_write_seeds=DIR
// writes the corpus (each seed's file, unmutated, in both CPU forms) and exits.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setup();
  // The root is removed only at normal exit.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  const std::string flag = "-talvek_write_seeds=";
  for (int i = 1; i < *argc; ++i) {
    const std::string a = (*argv)[i];
    if (a.rfind(flag, 0) != 0) continue;
    const fs::path dir = a.substr(flag.size());
    fs::create_directories(dir);
    // With four seeds this writes seed0 to seed7, where first byte s gives seed s%4, converted for
    // s<4 and native for 4 to 7.
    for (std::size_t s = 0; s < 2 * g_seeds.size(); ++s) {
      std::ofstream f(dir / fmt::format("seed{}", s), std::ios::binary);
      const char pick = static_cast<char>(s);
      f.write(&pick, 1);
      const auto& b = g_seeds[s % g_seeds.size()].gguf;
      f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    std::printf("fuzz_gguf_load: %zu seeds written to %s\n", 2 * g_seeds.size(), dir.c_str());
    std::exit(0);
  }
  return 0;
}
#endif

#if !defined(TALVEK_LIBFUZZER)
int main(int argc, char** argv) {
  double seconds = 60.0;
  uint64_t runs = UINT64_MAX, seed = static_cast<uint64_t>(::getpid());
  // Arguments come in name-value pairs, so an unknown name skips its value and a trailing lone
  // name is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--runs") runs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  setup();
  std::mt19937_64 rng(seed);
  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  uint64_t n = 0, seeds_loaded = 0;
  std::vector<uint8_t> input;
  const uint64_t unmutated = 2 * g_seeds.size();  // every seed in both forms, as written
  for (; n < runs && elapsed() < seconds; ++n) {
    // The first 2*seeds runs feed each seed once in each form, unmutated, and later runs pick one
    // at random and mutate it.
    const std::size_t s = n < unmutated ? n : rng() % unmutated;
    const Seed& seed_model = g_seeds[s % g_seeds.size()];
    input.assign(1, static_cast<uint8_t>(s));
    std::vector<uint8_t> file = seed_model.gguf;
    if (n >= unmutated) mutate(file, seed_model.layout, rng);
    input.insert(input.end(), file.begin(), file.end());
    const uint64_t before = g_forwards;
    run_one(input.data(), input.size());
    // An unmutated run counts only if it loaded and passed the NaN check.
    if (n < unmutated && g_forwards > before) ++seeds_loaded;
  }
  std::printf("fuzz_gguf_load: %llu runs in %.1f s (seed %llu): %llu loaded, %llu ran a token\n",
              static_cast<unsigned long long>(n), elapsed(), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(g_loads), static_cast<unsigned long long>(g_forwards));
  std::error_code ec;
  fs::remove_all(g_root, ec);
  // The program fails if any unmutated seed that was tried did not load and run a token; with
  // fewer runs than 2*seeds, only those tried are expected.
  if (seeds_loaded < std::min(n, unmutated)) {
    std::fprintf(stderr, "fuzz_gguf_load: only %llu of the %llu unmutated seeds loaded and ran\n",
                 static_cast<unsigned long long>(seeds_loaded), static_cast<unsigned long long>(std::min(n, unmutated)));
    return 1;
  }
  return 0;
}
#endif
