#pragma once
// Time points carry the wall clock (shown in local time) and a monotonic reading,
// which every comparison and elapsed time uses. Durations are nanoseconds.
#include <chrono>
#include <cstdint>

namespace quarvel {

using Nanos = int64_t;
// A monotonic reading, for deadlines.
using SteadyTime = std::chrono::steady_clock::time_point;

struct TimePoint {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};

  static TimePoint now() {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
  bool isZero() const { return mono == std::chrono::steady_clock::time_point{}; }
};

// Elapsed nanoseconds from a to b, by the monotonic readings.
inline Nanos since(const TimePoint& a, const TimePoint& b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b.mono - a.mono).count();
}

inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

}  // namespace quarvel
