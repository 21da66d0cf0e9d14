#pragma once
// Work handed to the I/O thread by other threads: closures run on that thread, in order.
// Posting wakes the thread's wait through an eventfd.
#include <deque>
#include <functional>
#include <mutex>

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
  bool post(Command c);
  // Takes every waiting command and clears the wake-up.
  std::deque<Command> take();
  // Refuses every later post; returns what was still waiting.
  std::deque<Command> closeQueue();

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::deque<Command> q_;
  bool closed_ = false;
};

}  // namespace quarvel
