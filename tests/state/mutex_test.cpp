#include "state/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "state/quit.h"
#include "state/status.h"
#include "state/tunnel.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Records share the one mutex by reference; AssertHeld is where code holding it says so. It
// must hold only for the thread that locked it, and again after a wait gave the lock back.
TEST(Mutex, AssertHeldPassesOnlyForTheHoldingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mu;
  Tunnel t(mu);
  LinkStatus link(mu);
  EXPECT_DEATH(t.mu.AssertHeld(), "lock not held");
  {
    MutexLock lock(mu);
    t.mu.AssertHeld();
    link.mu.AssertHeld();
    std::thread other([&] { EXPECT_DEATH(link.mu.AssertHeld(), "lock not held"); });
    other.join();
    CondVar cv;
    EXPECT_FALSE(cv.waitUntil(mu, std::chrono::steady_clock::now() + 10ms));
    t.mu.AssertHeld();
  }
  Mutex other;
  Tunnel stranger(other);
  MutexLock lock(mu);
  EXPECT_DEATH(stranger.mu.AssertHeld(), "lock not held") << "a record on another mutex";
}

// Two records naming the one mutex look like two locks to the analysis; taking it through the
// second while holding it through the first must fail at once instead of hanging the thread.
TEST(Mutex, TakingItAgainUnderAnotherNameAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mu;
  Tunnel t(mu);
  LinkStatus link(mu);
  MutexLock lock(t.mu);
  EXPECT_DEATH(MutexLock again(link.mu), "lock taken twice");
}

TEST(QuitSignal, WaitEndsWhenSetOrWhenTheTimeIsUp) {
  QuitSignal quit;
  EXPECT_FALSE(quit.isSet());
  EXPECT_FALSE(quit.waitFor(20ms));

  // A waiter in a long wait is released by set(), not by the end of its wait.
  std::future<bool> waiter = std::async(std::launch::async, [&] { return quit.waitFor(1h); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  quit.set();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(quit.isSet());
  EXPECT_TRUE(quit.waitFor(1h)) << "set already: returns at once";
}

}  // namespace
}  // namespace quarvel
