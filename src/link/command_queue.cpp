/*
 * Commands go into a deque under the mutex, and one eventfd count marks that a batch waits; take()
 * swaps out the whole deque, and closeQueue() does the same while refusing later posts.
 */
#include "link/command_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace quarvel {

CommandQueue::CommandQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CommandQueue::~CommandQueue() {
  if (fd_ >= 0) ::close(fd_);
}

bool CommandQueue::post(Command c) {
  bool wake;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    wake = q_.empty();
    q_.push_back(std::move(c));
  }
  // One wake-up per batch: the thread takes the whole queue at once.
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  return true;
}

std::deque<CommandQueue::Command> CommandQueue::take() {
  uint64_t count;
  // The counter is cleared before the swap: a post landing after the swap finds the queue empty
  // and writes again, while one landing in between is taken with this batch.
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
  MutexLock lock(mu_);
  return std::exchange(q_, {});
}

std::deque<CommandQueue::Command> CommandQueue::closeQueue() {
  MutexLock lock(mu_);
  closed_ = true;
  return std::exchange(q_, {});
}

}  // namespace quarvel
