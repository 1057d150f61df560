#include "core/cpu_features.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace talvek {

namespace {
CpuFeatures detect() {
  CpuFeatures f;
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.f16c = __builtin_cpu_supports("f16c");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512vnni = __builtin_cpu_supports("avx512vnni");
  return f;
}

std::atomic<int> g_cap{static_cast<int>(SimdLevel::Avx512Vnni)};
}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

SimdLevel detected_simd_level() {
  const auto& f = cpu_features();
  if (!(f.avx2 && f.fma)) return SimdLevel::Scalar;
  if (f.avx512f && f.avx512bw && f.avx512vl) return f.avx512vnni ? SimdLevel::Avx512Vnni : SimdLevel::Avx512;
  return SimdLevel::Avx2;
}

SimdLevel active_simd_level() {
  return static_cast<SimdLevel>(
      std::min(static_cast<int>(detected_simd_level()), g_cap.load(std::memory_order_relaxed)));
}

void set_simd_level_cap(SimdLevel cap) { g_cap.store(static_cast<int>(cap), std::memory_order_relaxed); }

bool cap_simd_level_from_env() {
  const char* v = std::getenv("TALVEK_SIMD");
  if (v == nullptr || *v == '\0') return true;
  for (SimdLevel l : {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512, SimdLevel::Avx512Vnni})
    if (std::strcmp(v, simd_level_name(l)) == 0) {
      set_simd_level_cap(l);
      return true;
    }
  return false;
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512Vnni: return "avx512vnni";
    case SimdLevel::Avx512: return "avx512";
    case SimdLevel::Avx2: return "avx2";
    case SimdLevel::Scalar: break;
  }
  return "scalar";
}

}  // namespace talvek
