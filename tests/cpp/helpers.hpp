// Small fixtures shared by the C++ tests.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/aligned_vec.hpp"
#include "core/bf16.hpp"
#include "core/cpu_features.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "kernels/ggml_types.hpp"

namespace talvek::test {

inline std::vector<uint16_t> random_bf16(std::size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = f32_to_bf16(d(rng));
  return v;
}

inline std::vector<float> random_f32(std::size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

template <class T>
AVec<T> random_ints(std::size_t n, uint32_t seed, int64_t lo, int64_t hi) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> d(lo, hi);
  AVec<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(rng));
  return v;
}

// Random blocks of a GGML type whose f16 scale fields hold finite values
// (magnitude 2^-10 .. 2^-5, either sign).
inline std::vector<uint8_t> random_ggml_blocks(GgmlType t, std::size_t blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::size_t bb = ggml_block_bytes(t);
  std::vector<uint8_t> v(blocks * bb);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  auto put_f16 = [&](uint8_t* p) {
    const uint32_t r = rng();
    const uint16_t h = static_cast<uint16_t>(((r & 1) << 15) | ((5 + (r >> 1) % 6) << 10) | ((r >> 8) & 0x3FF));
    std::memcpy(p, &h, 2);
  };
  for (std::size_t i = 0; i < blocks; ++i) {
    uint8_t* b = v.data() + i * bb;
    if (t == GgmlType::Q6_K) {
      put_f16(b + 208);
    } else {
      put_f16(b);
      if (t == GgmlType::Q4_K || t == GgmlType::Q5_K) put_f16(b + 2);
    }
  }
  return v;
}

inline bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// The vector levels this processor has, least capable first.
inline std::vector<Isa> vector_levels() {
  std::vector<Isa> out;
  for (auto it = std::rbegin(kIsaFallback); it != std::rend(kIsaFallback); ++it)
    if (*it != Isa::Scalar && isa_detected(*it)) out.push_back(*it);
  return out;
}

// Runs a body once per vector level this processor has, with the kernels
// capped at it, and lifts the cap afterwards.
template <class F>
void for_each_isa(F&& f) {
  for (Isa isa : vector_levels()) {
    set_isa_cap(isa);
    f(isa);
  }
  clear_isa_cap();
}

// Collects log records while alive.
struct LogCapture {
  struct Rec {
    log::Level level;
    std::string target, msg;
  };
  std::vector<Rec> recs;
  explicit LogCapture(const char* filter = "trace") {
    log::set_filter(filter);
    log::set_capture([this](log::Level l, std::string_view t, std::string_view m) {
      recs.push_back({l, std::string(t), std::string(m)});
    });
  }
  ~LogCapture() {
    log::set_capture(nullptr);
    log::set_filter("error");
  }
  bool has(const std::string& needle) const {
    for (const auto& r : recs)
      if (r.msg.find(needle) != std::string::npos) return true;
    return false;
  }
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& r : recs)
      if (r.msg.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// Runs f and returns the InternalError's message, or "" if none was thrown.
template <class F>
std::string internal_error_of(F&& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "";
}

}  // namespace talvek::test
