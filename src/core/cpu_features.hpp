// Run-time CPU feature detection. The module is compiled for baseline x86-64;
// only the kernel files are built with AVX2/AVX-512 flags and are entered after
// these checks.
#pragma once

namespace talvek {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512vnni = false;
  bool amx_int8 = false;  // AMX tiles with the int8 dot products
};

// Read from the processor once per process.
const CpuFeatures& cpu_features();

// Avx512 needs F, BW and VL; Avx512Vnni adds the VNNI dot product.
enum class SimdLevel { Scalar = 0, Avx2 = 1, Avx512 = 2, Avx512Vnni = 3 };

// Best level this processor supports for the integer kernels (AVX2 needs
// AVX2 + FMA).
SimdLevel detected_simd_level();
// Level the kernels use: the detected one, or a lower one chosen by
// set_simd_level_cap (tests and benchmarks compare the paths with it).
SimdLevel active_simd_level();
// Caps the level; a cap above what the processor supports has no effect.
void set_simd_level_cap(SimdLevel cap);
// Caps it at the level named by TALVEK_SIMD (avx512vnni, avx512, avx2,
// scalar) when that is set; false for a name it does not know.
bool cap_simd_level_from_env();

inline bool has_avx2_fma() { return cpu_features().avx2 && cpu_features().fma; }

// Whether the batched kernels may use AMX: the processor has AMX tiles with
// int8 dot products and AVX-512, the kernel lets this process use the tile
// state (asked once), the level is not capped below AVX-512 VNNI, and
// set_amx_allowed(false) has not turned it off (tests compare the paths).
bool amx_active();
void set_amx_allowed(bool allowed);

const char* simd_level_name(SimdLevel level);

// Stops the call with the internal error "AVX2 + FMA required".
[[noreturn]] void no_vector_level();

// The entry for the active level among those of AVX-512 VNNI, AVX-512 and
// AVX2; below AVX2 an internal error.
template <class T>
const T& for_active_level(const T& vnni, const T& avx512, const T& avx2) {
  switch (active_simd_level()) {
    case SimdLevel::Avx512Vnni: return vnni;
    case SimdLevel::Avx512: return avx512;
    case SimdLevel::Avx2: return avx2;
    case SimdLevel::Scalar: break;
  }
  no_vector_level();
}

}  // namespace talvek
