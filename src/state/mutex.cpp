/*
 * Implements the waits on the owner-tracking Mutex by adopting its std::mutex for the condition
 * variable, and the aborts for misuse.
 */
#include "state/mutex.h"

#include <cstdio>
#include <cstdlib>

namespace quarvel {

void Mutex::AssertHeld() const {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    std::fputs("quarvel: lock not held where it must be\n", stderr);
    std::abort();
  }
}

void Mutex::lockedTwice() {
  std::fputs("quarvel: lock taken twice by one thread\n", stderr);
  std::abort();
}

void CondVar::wait(Mutex& mu) {
  std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
  // The wait gives the mutex up, so the recorded owner is cleared for that time.
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  cv_.wait(lock);
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // Leaves the std::mutex locked: the caller's lock still owns it and unlocks it later.
  lock.release();
}

bool CondVar::waitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  bool woke = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lock.release();
  return woke;
}

}  // namespace quarvel
