#include "cmd/stop.h"

namespace quarvel {

void StopPath::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
  }
  cv_.notify_all();
}

void StopPath::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

}  // namespace quarvel
