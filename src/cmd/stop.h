#pragma once
// The stop path: a once-only stop request and the done signal the main thread waits on.
#include <condition_variable>
#include <mutex>

namespace quarvel {

class StopPath {
 public:
  // Fires the done signal; only the first call has an effect. Safe from any thread.
  void stop();
  // Blocks until stop has been called.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace quarvel
