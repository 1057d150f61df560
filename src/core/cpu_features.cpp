#include "core/cpu_features.hpp"

#include <algorithm>
#include <atomic>
#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "core/errors.hpp"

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
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.amx_int8 = (d >> 24 & 1) && (d >> 25 & 1);  // AMX-TILE, AMX-INT8
  return f;
}

// The tile data state is off by default for a process; Linux enables it on
// request (and refuses where the kernel or the hypervisor does not support it).
bool request_tile_state() {
  constexpr long kReqXcompPerm = 0x1023, kXfeatureXtiledata = 18;
  return syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureXtiledata) == 0;
}

std::atomic<bool> g_amx_allowed{true};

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

bool amx_active() {
  static const bool usable = cpu_features().amx_int8 && detected_simd_level() == SimdLevel::Avx512Vnni &&
                             request_tile_state();
  return usable && g_amx_allowed.load(std::memory_order_relaxed) && active_simd_level() == SimdLevel::Avx512Vnni;
}

void set_amx_allowed(bool allowed) { g_amx_allowed.store(allowed, std::memory_order_relaxed); }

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

void no_vector_level() { internal_error("AVX2 + FMA required"); }

}  // namespace talvek
