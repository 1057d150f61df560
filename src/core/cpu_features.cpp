/*
 * Reads the processor's features and identity through CPUID once per process, keeping them in
 * function-local statics, and turns the raw flags into the feature set the kernels use. A
 * process-wide atomic cap is intersected with that set to give the active features, and active_isa
 * walks the fallback order against them. set_isa_cap, clear_isa_cap and cap_isa_from_env only
 * write the cap, so every later query sees the new cap while the detected set never changes.
 */
#include "core/cpu_features.hpp"

#include <atomic>
#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/errors.hpp"

namespace talvek {

namespace {

// Records each flag as the processor reports it; detected_features decides which combinations
// count as a usable level.
CpuFeatures detect() {
  CpuFeatures f;
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  unsigned a = 0, b = 0, c = 0, d = 0;
  // F16C: CPUID.1:ECX bit 29 (clang's __builtin_cpu_supports has no name for it).
  if (__get_cpuid(1, &a, &b, &c, &d)) f.f16c = (c >> 29) & 1;
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512vnni = __builtin_cpu_supports("avx512vnni");
  // amx_int8 needs both bits, the tile support and the int8 tile operations; either alone leaves
  // it false.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.amx_int8 = (d >> 24 & 1) && (d >> 25 & 1);  // AMX-TILE, AMX-INT8
  if (__get_cpuid_count(7, 1, &a, &b, &c, &d)) f.avx_vnni = (a >> 4) & 1;
  // The VEX-encoded instructions need the YMM state that AVX2 needs.
  f.avx_vnni = f.avx_vnni && f.avx2;
  return f;
}

// The tile data state is off by default for a process; Linux enables it on
// request (and refuses where the kernel or the hypervisor does not support it).
bool request_tile_state() {
  constexpr long kReqXcompPerm = 0x1023, kXfeatureXtiledata = 18;
  return syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureXtiledata) == 0;
}

// The default cap holds every feature, so it leaves the detected set unchanged.
constexpr FeatureSet kAll = Feature::Avx2 | Feature::Avx512 | Feature::Avx512Vnni | Feature::AvxVnni | Feature::Amx;

std::atomic<uint32_t> g_allowed{kAll.bits()};

constexpr const char* kNames[kIsaCount] = {"scalar", "avx2", "avx2vnni", "avx512", "avx512vnni", "amx"};

// Rebuilds a set from raw bits through the public operators, since the bits constructor is
// private; bits of no known feature are dropped.
FeatureSet from_bits(uint32_t bits) {
  FeatureSet s;
  for (Feature f : {Feature::Avx2, Feature::Avx512, Feature::Avx512Vnni, Feature::AvxVnni, Feature::Amx})
    if (bits & static_cast<uint32_t>(f)) s = s | f;
  return s;
}

}  // namespace

const CpuIdentity& cpu_identity() {
  static const CpuIdentity id = [] {
    CpuIdentity c;
    unsigned a = 0, b = 0, cx = 0, d = 0;
    // Leaf 0 returns the vendor in EBX, EDX, ECX order, 12 bytes in all; v[12] stays zero and ends
    // the string.
    if (__get_cpuid(0, &a, &b, &cx, &d)) {
      char v[13] = {};
      std::memcpy(v, &b, 4);
      std::memcpy(v + 4, &d, 4);
      std::memcpy(v + 8, &cx, 4);
      c.vendor = v;
    }
    if (__get_cpuid(1, &a, &b, &cx, &d)) {
      const unsigned base_family = (a >> 8) & 0xF, base_model = (a >> 4) & 0xF;
      // The extended family is added only when the base family is 0xF (0xF plus 0x0A gives 0x19);
      // the extended model becomes the high nibble for families 6 and 0xF (base 5 with extended 8
      // gives 0x85).
      c.family = base_family == 0xF ? base_family + ((a >> 20) & 0xFF) : base_family;
      c.model = base_family == 0x6 || base_family == 0xF ? base_model | (((a >> 16) & 0xF) << 4) : base_model;
    }
    char brand[49] = {};
    unsigned regs[4];
    // The brand string comes from the three leaves 0x80000002 to 0x80000004, 16 bytes each, and is
    // read only when the highest extended leaf reaches the last one; brand[48] stays zero as the
    // terminator.
    if (__get_cpuid(0x80000000, &regs[0], &regs[1], &regs[2], &regs[3]) && regs[0] >= 0x80000004)
      for (unsigned i = 0; i < 3; ++i)
        if (__get_cpuid(0x80000002 + i, &regs[0], &regs[1], &regs[2], &regs[3])) std::memcpy(brand + 16 * i, regs, 16);
    c.name = brand;
    while (!c.name.empty() && c.name.back() == ' ') c.name.pop_back();
    while (!c.name.empty() && c.name.front() == ' ') c.name.erase(c.name.begin());
    return c;
  }();
  return id;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

FeatureSet detected_features() {
  static const FeatureSet set = [] {
    const CpuFeatures& f = cpu_features();
    FeatureSet s;
    // Without all of AVX2, FMA and F16C the set stays empty, even when AVX-VNNI or AVX-512 are
    // reported.
    if (!(f.avx2 && f.fma && f.f16c)) return s;
    s = s | Feature::Avx2;
    if (f.avx_vnni) s = s | Feature::AvxVnni;
    if (f.avx512f && f.avx512bw && f.avx512vl) {
      s = s | Feature::Avx512;
      if (f.avx512vnni) {
        s = s | Feature::Avx512Vnni;
        // The tile state is requested only after every lower AMX requirement holds, and only once,
        // since this initializer runs once.
        if (f.amx_int8 && request_tile_state()) s = s | Feature::Amx;
      }
    }
    return s;
  }();
  return set;
}

FeatureSet active_features() {
  return detected_features() & from_bits(g_allowed.load(std::memory_order_relaxed));
}

Isa active_isa() {
  // Scalar needs no features, so the loop always returns by the last entry at the latest.
  for (Isa isa : kIsaFallback)
    if (isa_active(isa)) return isa;
  return Isa::Scalar;
}

// kNames is indexed by the enum's value, so its order must follow Isa's.
const char* isa_name(Isa isa) { return kNames[isa_index(isa)]; }

std::optional<Isa> isa_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kIsaCount; ++i)
    if (name == kNames[i]) return static_cast<Isa>(i);
  return std::nullopt;
}

void set_isa_cap(Isa cap) {
  // isa_needs(Amx) leaves out AvxVnni, so a cap at the top level uses the full set and caps
  // nothing; every other level caps at exactly its needs, dropping AVX-VNNI under the AVX-512
  // levels.
  const FeatureSet allowed = cap == Isa::Amx ? kAll : isa_needs(cap);
  g_allowed.store(allowed.bits(), std::memory_order_relaxed);
}

void clear_isa_cap() { g_allowed.store(kAll.bits(), std::memory_order_relaxed); }

bool cap_isa_from_env() {
  const char* v = std::getenv("TALVEK_SIMD");
  // Unset or empty leaves the cap as it is and counts as success; an unknown name also leaves it
  // unchanged.
  if (v == nullptr || *v == '\0') return true;
  const auto isa = isa_from_name(v);
  if (!isa) return false;
  set_isa_cap(*isa);
  return true;
}

void no_vector_level() { internal_error("AVX2 + FMA required"); }

}  // namespace talvek
