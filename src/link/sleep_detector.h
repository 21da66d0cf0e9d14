#pragma once
// A laptop that slept wakes with a TCP connection that looks alive but is most likely dead.
// The clock that counts suspended time (CLOCK_BOOTTIME) runs ahead of the one that does not
// (CLOCK_MONOTONIC) by exactly the time spent asleep, so comparing how far each moved since
// the last look tells a suspend apart from a long wait.
#include <functional>

#include "state/clock.h"
#include "state/mutex.h"

namespace quarvel {

struct SuspendClocks {
  std::function<Nanos()> boottime;   // counts suspended time
  std::function<Nanos()> monotonic;  // does not
};
SuspendClocks systemClocks();

// Longer than any gap between two readings of the clocks, shorter than a sleep worth noticing.
inline constexpr Nanos kSuspendThreshold = 5 * kSecond;

class SleepDetector {
 public:
  explicit SleepDetector(SuspendClocks clocks = systemClocks(), Nanos threshold = kSuspendThreshold);

  // The time spent suspended since the previous call (or since construction) when it is more
  // than the threshold, else 0. Safe to call from several threads; each suspend is reported
  // once.
  Nanos suspendedSinceLastCheck() EXCLUDES(mu_);

 private:
  SuspendClocks clocks_;
  Nanos threshold_;
  Mutex mu_;
  Nanos lastBoot_ GUARDED_BY(mu_);
  Nanos lastMono_ GUARDED_BY(mu_);
};

}  // namespace quarvel
