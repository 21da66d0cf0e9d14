/*
 * Wraps a wall-clock timerfd whose read fails with ECANCELED when that clock is set, and arms it
 * again after each such read.
 */
#include "link/clock_change_notice.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quarvel {

ClockChangeNotice::~ClockChangeNotice() {
  if (fd_ >= 0) close(fd_);
}

Error ClockChangeNotice::open() {
  fd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd_ < 0) return Error::sys(errno, "timerfd_create");
  return arm();
}

Error ClockChangeNotice::arm() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  itimerspec when{};
  // 10 × 365 × 24 × 3600 = 315,360,000 seconds past now, so in use only a clock jump makes the
  // descriptor readable.
  when.it_value.tv_sec = now.tv_sec + 10L * 365 * 24 * 3600;  // never reached in practice
  if (timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) < 0) {
    return Error::sys(errno, "timerfd_settime");
  }
  return {};
}

bool ClockChangeNotice::drain() {
  uint64_t expirations = 0;
  ssize_t n = read(fd_, &expirations, sizeof expirations);
  bool jumped = n < 0 && errno == ECANCELED;
  // A cancelled timer stays disarmed until it is set again; a read that found nothing (EAGAIN)
  // leaves it armed as it was.
  if (jumped || n == ssize_t(sizeof expirations)) arm();
  return jumped;
}

}  // namespace quarvel
