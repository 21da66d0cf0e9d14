/*
 * Reports time spent suspended by comparing how far the boot-time and monotonic clocks moved
 * between calls. Both readings are kept under the mutex.
 */
#include "link/sleep_detector.h"

#include <time.h>

namespace quarvel {
namespace {

Nanos readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return Nanos(ts.tv_sec) * kSecond + ts.tv_nsec;
}

}  // namespace

SuspendClocks systemClocks() {
  return {[] { return readClock(CLOCK_BOOTTIME); }, [] { return readClock(CLOCK_MONOTONIC); }};
}

SleepDetector::SleepDetector(SuspendClocks clocks, Nanos threshold)
    : clocks_(std::move(clocks)), threshold_(threshold), lastBoot_(clocks_.boottime()), lastMono_(clocks_.monotonic()) {}

Nanos SleepDetector::suspendedSinceLastCheck() {
  MutexLock lock(mu_);
  Nanos boot = clocks_.boottime();
  Nanos mono = clocks_.monotonic();
  // If boottime moved 65 s and monotonic moved 5 s, 60 s were suspended, and that beats the 5 s
  // threshold. Both baselines advance every call, so each suspend is reported once.
  Nanos suspended = (boot - lastBoot_) - (mono - lastMono_);
  lastBoot_ = boot;
  lastMono_ = mono;
  return suspended > threshold_ ? suspended : 0;
}

}  // namespace quarvel
