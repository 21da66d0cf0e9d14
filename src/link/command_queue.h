#pragma once
// Work handed to the I/O thread by other threads: closures run on that thread, in order.
// Posting wakes the thread's wait through an eventfd.
#include <deque>
#include <functional>

#include "state/mutex.h"

namespace quarvel {

class CommandQueue {
 public:
  using Command = std::function<void()>;

  CommandQueue();
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // The descriptor that becomes readable when commands wait.
  int wakeFd() const { return fd_; }
  // False (and the command dropped) once the queue was closed.
  bool post(Command c) EXCLUDES(mu_);
  // Takes every waiting command and clears the wake-up.
  std::deque<Command> take() EXCLUDES(mu_);
  // Refuses every later post; returns what was still waiting.
  std::deque<Command> closeQueue() EXCLUDES(mu_);

 private:
  int fd_ = -1;
  Mutex mu_;
  std::deque<Command> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quarvel
