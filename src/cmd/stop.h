#pragma once
// The stop path: a once-only stop request and the done signal the main thread waits on.
#include "state/mutex.h"

namespace quarvel {

class StopPath {
 public:
  // Fires the done signal; only the first call has an effect. Safe from any thread.
  void stop() EXCLUDES(mu_);
  // Blocks until stop has been called.
  void wait() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace quarvel
