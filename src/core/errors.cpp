/*
 * Throws InternalError for broken invariants; fail_eq builds the equality assertion text, adding
 * the caller's message only when it is non-empty.
 */
#include "core/errors.hpp"

namespace talvek {

void internal_error(std::string msg) { throw InternalError(std::move(msg)); }

namespace detail {
void fail_eq(std::string left, std::string right, const char* msg) {
  if (msg != nullptr && *msg != '\0')
    internal_error(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", msg, left,
                               right));
  internal_error(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}
}  // namespace detail

}  // namespace talvek
