// Argument conversion and error mapping shared by the binding files.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/errors.hpp"

namespace nb = nanobind;

namespace talvek::py {

// Unsigned parameters: a negative value (or one too large for the type)
// raises OverflowError, as Python's own integer conversions do.
uint64_t to_u64(const nb::int_& v);
uint8_t to_u8(const nb::int_& v);
std::optional<uint64_t> to_u64(const std::optional<nb::int_>& v);
std::optional<uint64_t> to_u8(const std::optional<nb::int_>& v);

// The value of an int that fits in 64 unsigned bits, else nothing (and no
// Python error set); its decimal text.
std::optional<uint64_t> u64_if_fits(const nb::int_& v);
std::string int_text(nb::handle v);

// A sequence (not a str) of non-negative ints / of floats.
std::vector<uint64_t> seq_u64(nb::handle seq, const char* name);
// A sequence of expert ids: ints that fit in 64 signed bits (-1 and any
// other negative value kept for the engine's check); a larger one raises
// ValueError naming it and its slot.
std::vector<int64_t> seq_ids(nb::handle seq, const char* name);
std::vector<float> seq_f32(nb::handle seq, const char* name);

inline std::span<const unsigned char> bytes_view(const nb::bytes& b) {
  return {static_cast<const unsigned char*>(b.data()), b.size()};
}

[[noreturn]] void raise(const ApiError& e);

template <class T>
T unwrap(ApiResult<T>&& r) {
  if (!r) raise(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline void unwrap(ApiResult<void>&& r) {
  if (!r) raise(r.error());
}

// An error text from below as ValueError.
template <class T>
T value_or_raise(Result<T>&& r) {
  if (!r) raise(ApiError::value(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace talvek::py
