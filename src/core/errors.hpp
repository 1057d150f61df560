// Error conventions of the core.
//
// Operations that can fail on input (files, configuration, caches) return an
// error text through std::expected. A broken precondition (an index past the
// end, a length mismatch between records, a limit the caller must respect)
// throws InternalError; the binding layer turns it into talvek.InternalError,
// which derives from BaseException so ordinary `except Exception` handlers of
// the host do not swallow it.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace talvek {

class InternalError : public std::exception {
 public:
  explicit InternalError(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

[[noreturn]] void internal_error(std::string msg);

// Errors of the Python-facing engine layer: the kind selects the Python
// exception type (RuntimeError / ValueError / TypeError, or the internal-error
// exception for a broken invariant met on another thread and handed over).
struct ApiError {
  enum class Kind { Runtime, Value, Type, Internal };
  Kind kind;
  std::string msg;

  static ApiError runtime(std::string m) { return {Kind::Runtime, std::move(m)}; }
  static ApiError value(std::string m) { return {Kind::Value, std::move(m)}; }
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

template <class T>
using Result = std::expected<T, std::string>;

// a * b * ..., or nothing when the product cannot be represented in 64 bits.
inline std::optional<uint64_t> checked_product(std::initializer_list<uint64_t> factors) {
  uint64_t p = 1;
  for (uint64_t f : factors)
    if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
  return p;
}

inline std::unexpected<std::string> fail(std::string msg) { return std::unexpected(std::move(msg)); }

template <class... A>
std::unexpected<std::string> failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(fmt::format(f, std::forward<A>(a)...));
}

inline std::unexpected<ApiError> runtime_error(std::string m) {
  return std::unexpected(ApiError::runtime(std::move(m)));
}
inline std::unexpected<ApiError> value_error(std::string m) {
  return std::unexpected(ApiError::value(std::move(m)));
}

namespace detail {
[[noreturn]] void fail_eq(std::string left, std::string right, const char* msg);
}  // namespace detail

}  // namespace talvek

#define TALVEK_CHECK(cond, ...)                                   \
  do {                                                            \
    if (!(cond)) ::talvek::internal_error(fmt::format(__VA_ARGS__)); \
  } while (0)

// Equality assertion; the message reports both values.
#define TALVEK_CHECK_EQ(a, b)                                                              \
  do {                                                                                     \
    const auto& talvek_l_ = (a);                                                           \
    const auto& talvek_r_ = (b);                                                           \
    if (!(talvek_l_ == talvek_r_))                                                         \
      ::talvek::detail::fail_eq(fmt::format("{}", talvek_l_), fmt::format("{}", talvek_r_), \
                                nullptr);                                                  \
  } while (0)

#define TALVEK_CHECK_EQ_MSG(a, b, ...)                                                     \
  do {                                                                                     \
    const auto& talvek_l_ = (a);                                                           \
    const auto& talvek_r_ = (b);                                                           \
    if (!(talvek_l_ == talvek_r_))                                                         \
      ::talvek::detail::fail_eq(fmt::format("{}", talvek_l_), fmt::format("{}", talvek_r_), \
                                fmt::format(__VA_ARGS__).c_str());                         \
  } while (0)

// Division guard: group sizes of 0 stop the call before anything divides by them.
#define TALVEK_CHECK_NONZERO(v)                                            \
  do {                                                                     \
    if ((v) == 0) ::talvek::internal_error("attempt to divide by zero");   \
  } while (0)

// Bounds guard for indexing with a length known to the caller.
#define TALVEK_CHECK_INDEX(idx, len)                                                       \
  do {                                                                                     \
    const auto talvek_i_ = (idx);                                                          \
    const auto talvek_n_ = (len);                                                          \
    if (!(talvek_i_ < talvek_n_))                                                          \
      ::talvek::internal_error(fmt::format("index out of bounds: the len is {} but the index is {}", \
                                           talvek_n_, talvek_i_));                         \
  } while (0)
