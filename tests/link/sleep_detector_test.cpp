#include "link/sleep_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using quarvel::kSecond;
using quarvel::Nanos;

// Clocks the test moves by hand: `awake` advances both, `asleep` only the one that counts
// suspended time.
struct FakeClocks {
  std::atomic<Nanos> boot{1000 * kSecond};
  std::atomic<Nanos> mono{10 * kSecond};
  void awake(Nanos d) {
    boot += d;
    mono += d;
  }
  void asleep(Nanos d) { boot += d; }
  quarvel::SuspendClocks clocks() {
    return {[this] { return boot.load(); }, [this] { return mono.load(); }};
  }
};

TEST(SleepDetector, ReportsASuspendLongerThanTheThresholdOnce) {
  FakeClocks c;
  quarvel::SleepDetector d(c.clocks(), 5 * kSecond);
  c.awake(600 * kSecond);  // a long wait is not a suspend
  EXPECT_EQ(d.suspendedSinceLastCheck(), 0);

  c.awake(2 * kSecond);
  c.asleep(300 * kSecond);
  c.awake(3 * kSecond);
  EXPECT_EQ(d.suspendedSinceLastCheck(), 300 * kSecond);
  EXPECT_EQ(d.suspendedSinceLastCheck(), 0);  // reported once

  c.asleep(5 * kSecond);  // not more than the threshold
  EXPECT_EQ(d.suspendedSinceLastCheck(), 0);
  // Short suspends between two checks add up only until the next check.
  c.asleep(3 * kSecond);
  EXPECT_EQ(d.suspendedSinceLastCheck(), 0);
  c.asleep(3 * kSecond);
  EXPECT_EQ(d.suspendedSinceLastCheck(), 0);
}

TEST(SleepDetector, ASuspendBeforeTheFirstCheckCounts) {
  FakeClocks c;
  quarvel::SleepDetector d(c.clocks(), 5 * kSecond);
  c.asleep(60 * kSecond);
  EXPECT_EQ(d.suspendedSinceLastCheck(), 60 * kSecond);
}

// Several threads check at once (the keep-alive's tick and the wake-up notice): one suspend
// is reported by exactly one of them.
TEST(SleepDetector, ConcurrentChecksReportASuspendOnce) {
  FakeClocks c;
  quarvel::SleepDetector d(c.clocks(), 5 * kSecond);
  for (int round = 0; round < 50; ++round) {
    c.asleep(60 * kSecond);
    std::atomic<int> reports{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (d.suspendedSinceLastCheck() > 0) ++reports;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(reports.load(), 1) << round;
  }
}

TEST(SleepDetector, RealClocksAgreeWhileAwake) {
  quarvel::SleepDetector d;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(d.suspendedSinceLastCheck(), 0);
}

}  // namespace
