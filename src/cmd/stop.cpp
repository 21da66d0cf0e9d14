/*
 * A mutex-guarded flag and a condition variable make stop a one-shot latch for wait.
 */
#include "cmd/stop.h"

namespace quarvel {

void StopPath::stop() {
  {
    MutexLock lock(mu_);
    if (done_) return;
    done_ = true;
  }
  cv_.notifyAll();
}

void StopPath::wait() {
  MutexLock lock(mu_);
  while (!done_) cv_.wait(mu_);
}

}  // namespace quarvel
