#pragma once
// The kernel's view of a TCP connection's path: smoothed and lowest round trip, how many bytes
// the peer has acknowledged and how many wait unsent.
#include <chrono>
#include <cstdint>
#include <optional>

#include "state/clock.h"

namespace quarvel {

struct PathSample {
  SteadyTime at;
  std::chrono::microseconds srtt{0};
  std::chrono::microseconds minRtt{0};
  uint64_t bytesAcked = 0;  // since the connection began
  uint64_t cwndBytes = 0;   // congestion window
  uint32_t unsentBytes = 0;  // written but not yet sent
};

// Nothing where the platform does not tell.
std::optional<PathSample> readPath(int fd);

}  // namespace quarvel
