#include "state/quit.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quarvel {

QuitSignal::QuitSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

QuitSignal::~QuitSignal() {
  if (fd_ >= 0) close(fd_);
}

void QuitSignal::set() {
  {
    MutexLock lock(mu_);
    set_.store(true);
  }
  cv_.notifyAll();
  uint64_t one = 1;
  if (fd_ >= 0 && write(fd_, &one, sizeof one) < 0) {
    // The counter cannot overflow from one write per set; nothing else can fail here.
  }
}

bool QuitSignal::waitFor(std::chrono::steady_clock::duration limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (!set_.load()) {
    if (!cv_.waitUntil(mu_, deadline)) return set_.load();
  }
  return true;
}

}  // namespace quarvel
