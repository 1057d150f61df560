// Elapsed time for log lines (seconds as a double, from a steady clock).
#pragma once

#include <chrono>

namespace talvek {

using Clock = std::chrono::steady_clock;

inline double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace talvek
