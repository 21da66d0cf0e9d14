#pragma once
// The agent's quit flag, set once when it stops, that long-running tasks can also wait on: a
// wait ends as soon as the flag is set instead of at its next poll.
#include <atomic>
#include <chrono>

#include "state/mutex.h"

namespace quarvel {

class QuitSignal {
 public:
  QuitSignal();
  ~QuitSignal();
  QuitSignal(const QuitSignal&) = delete;
  QuitSignal& operator=(const QuitSignal&) = delete;

  void set() EXCLUDES(mu_);
  bool isSet() const { return set_.load(); }
  // Waits until the flag is set or `limit` has passed; true when set.
  bool waitFor(std::chrono::steady_clock::duration limit) const EXCLUDES(mu_);
  // Readable once the flag is set (and from then on), for waits that also watch descriptors.
  int fd() const { return fd_; }

 private:
  std::atomic<bool> set_{false};
  mutable Mutex mu_;
  mutable CondVar cv_;
  int fd_ = -1;
};

}  // namespace quarvel
