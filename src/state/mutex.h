#pragma once
// A mutex the lock analysis understands, its scoped lock and a condition variable for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "state/thread_annotations.h"

namespace quarvel {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Taking it again on the thread that holds it would hang that thread for good; records that
  // hold this mutex under other names hide that from the analysis, so it is caught here.
  void lock() ACQUIRE() {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) lockedTwice();
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // Tells the analysis that the calling thread holds this mutex, and aborts when it does not:
  // records that share one mutex by reference meet here.
  void AssertHeld() const ASSERT_CAPABILITY(this);

 private:
  friend class CondVar;
  [[noreturn]] static void lockedTwice();
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits release the given mutex, which the caller holds, and hold it again when they return.
// Wake-ups may be spurious: callers wait in a loop over their condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mu) REQUIRES(mu);
  // False when the time ran out.
  bool waitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu);
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace quarvel
