#include "state/quit.h"

namespace quarvel {

void QuitSignal::set() {
  {
    MutexLock lock(mu_);
    set_.store(true);
  }
  cv_.notifyAll();
}

bool QuitSignal::waitFor(std::chrono::steady_clock::duration limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (!set_.load()) {
    if (!cv_.waitUntil(deadline)) return set_.load();
  }
  return true;
}

}  // namespace quarvel
