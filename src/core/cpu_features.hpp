// Run-time CPU features and the instruction-set levels of the kernels. The
// module is compiled for baseline x86-64; only the kernel files named after a
// level are built with its flags, and they are entered only when the active
// features include what the level needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvek {

// What the processor reports (syscheck prints it; the kernels go by the
// feature set below).
struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512vnni = false;
  bool avx_vnni = false;  // 256-bit VNNI with VEX encoding (no AVX-512 needed)
  bool amx_int8 = false;  // AMX tiles with the int8 dot products
};

// Read from the processor once per process.
const CpuFeatures& cpu_features();

// Which processor this is: the vendor string, the family and model as the
// processor reports them (extended fields folded in), and its brand string.
struct CpuIdentity {
  std::string vendor;
  unsigned family = 0, model = 0;
  std::string name;
};
const CpuIdentity& cpu_identity();

// The features the kernels use, as a set: not a ladder, since AVX-VNNI
// exists without AVX-512 (client cores, Zen 5 desktops).
enum class Feature : uint32_t {
  Avx2 = 1u << 0,        // AVX2 with FMA and F16C
  Avx512 = 1u << 1,      // AVX-512 F, BW and VL
  Avx512Vnni = 1u << 2,  // the 512-bit VNNI dot products
  AvxVnni = 1u << 3,     // the 256-bit VNNI dot products
  Amx = 1u << 4,         // AMX int8 tiles, with the tile state granted by Linux
};

class FeatureSet {
 public:
  constexpr FeatureSet() = default;
  constexpr FeatureSet(Feature f) : bits_(static_cast<uint32_t>(f)) {}  // NOLINT: a feature is a set of one
  constexpr FeatureSet operator|(FeatureSet o) const { return FeatureSet(bits_ | o.bits_); }
  constexpr FeatureSet operator&(FeatureSet o) const { return FeatureSet(bits_ & o.bits_); }
  constexpr bool contains(FeatureSet o) const { return (bits_ & o.bits_) == o.bits_; }
  constexpr bool operator==(const FeatureSet&) const = default;
  constexpr uint32_t bits() const { return bits_; }

 private:
  constexpr explicit FeatureSet(uint32_t bits) : bits_(bits) {}
  uint32_t bits_ = 0;
};
constexpr FeatureSet operator|(Feature a, Feature b) { return FeatureSet(a) | FeatureSet(b); }

// The kernel levels: each names the features its bodies are built for (the
// file suffix and namespace of the bodies: _avx2 / avx2::, ...).
enum class Isa : uint8_t { Scalar, Avx2, Avx2Vnni, Avx512, Avx512Vnni, Amx };
inline constexpr std::size_t kIsaCount = 6;
inline constexpr std::size_t isa_index(Isa i) { return static_cast<std::size_t>(i); }

constexpr FeatureSet isa_needs(Isa isa) {
  switch (isa) {
    case Isa::Scalar: return {};
    case Isa::Avx2: return Feature::Avx2;
    case Isa::Avx2Vnni: return Feature::Avx2 | Feature::AvxVnni;
    case Isa::Avx512: return Feature::Avx2 | Feature::Avx512;
    case Isa::Avx512Vnni: return Feature::Avx2 | Feature::Avx512 | Feature::Avx512Vnni;
    case Isa::Amx: return Feature::Avx2 | Feature::Avx512 | Feature::Avx512Vnni | Feature::Amx;
  }
  return {};
}

// The order in which a call looks for a body: the most capable level first,
// down to the plain scalar code.
inline constexpr Isa kIsaFallback[] = {Isa::Amx, Isa::Avx512Vnni, Isa::Avx512, Isa::Avx2Vnni, Isa::Avx2, Isa::Scalar};

// "scalar", "avx2", "avx2vnni", "avx512", "avx512vnni", "amx".
const char* isa_name(Isa isa);
std::optional<Isa> isa_from_name(std::string_view name);

// Everything this processor supports (AMX only where Linux grants the tile
// state, asked once).
FeatureSet detected_features();
// What the kernels may use: the detected features within the cap.
FeatureSet active_features();
// Whether a level's bodies may run now / could run on this processor.
inline bool isa_active(Isa isa) { return active_features().contains(isa_needs(isa)); }
inline bool isa_detected(Isa isa) { return detected_features().contains(isa_needs(isa)); }
// The most capable level that is active (what `talvek.simd_level()` reports).
Isa active_isa();

// Caps the features at those of a level (tests and benchmarks compare the
// paths with it; the AVX-512 levels leave AVX-VNNI out, so that they run what
// a processor without it runs); no cap by default. A cap above what the
// processor supports has no further effect.
void set_isa_cap(Isa cap);
void clear_isa_cap();
// Caps at the level named by TALVEK_SIMD when that is set; false for a name
// it does not know.
bool cap_isa_from_env();

// Whether the vector kernels can run: AVX2 + FMA within the cap.
inline bool vector_kernels_active() { return isa_active(Isa::Avx2); }

// Stops the call with the internal error "AVX2 + FMA required".
[[noreturn]] void no_vector_level();

}  // namespace talvek
