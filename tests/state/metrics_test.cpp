#include "state/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

const TimePoint kBase = TimePoint::now();

TimePoint at(Nanos offset) {
  auto d = std::chrono::nanoseconds(offset);
  return {kBase.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(d),
          kBase.mono + d};
}

std::vector<int> statuses(const MetricsSnapshot& s) {
  std::vector<int> out;
  for (auto& e : s.log) out.push_back(e.status);
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(Metrics, FreshSnapshotIsAllZero) {
  Metrics m;
  MetricsSnapshot s = m.snapshot(200);
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.rate1, 0);
  EXPECT_EQ(s.rate5, 0);
  EXPECT_EQ(s.p50, 0);
  EXPECT_EQ(s.p90, 0);
  EXPECT_TRUE(s.log.empty());
}

TEST(Metrics, CountsOpenConnectionsButNeverBelowZero) {
  Metrics m;
  m.connClosed(5);  // nothing open: open stays 0, the duration still counts
  MetricsSnapshot s = m.snapshot(0);
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.p50, 5);
  for (int i = 0; i < 3; ++i) m.connOpened();
  m.connClosed(7);
  s = m.snapshot(0);
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(s.open, 2);
}

TEST(Metrics, PercentilesPickFlooredIndexesOfTheSortedDurations) {
  struct Case {
    std::vector<Nanos> durs;  // in closing order
    Nanos p50, p90;
  };
  const Case cases[] = {
      {{42}, 42, 42},
      {{9, 3}, 9, 9},                     // p50 is the larger of two
      {{40, 10, 30, 20}, 30, 40},         // indexes 2 and 3
      {{7, 3, 10, 1, 9, 2, 8, 4, 6, 5}, 6, 10},  // indexes 5 and 9
      {{-1, 100, 0}, 0, 100},
  };
  for (const Case& c : cases) {
    Metrics m;
    for (Nanos d : c.durs) m.connClosed(d);
    MetricsSnapshot s = m.snapshot(0);
    EXPECT_EQ(s.p50, c.p50) << c.durs.size() << " durations";
    EXPECT_EQ(s.p90, c.p90) << c.durs.size() << " durations";
  }
}

TEST(Metrics, The513thDurationDropsTheOldest) {
  // The oldest is once the smallest and once the largest, so only dropping by age passes.
  for (Nanos oldest : {Nanos(0), Nanos(10000)}) {
    Metrics m;
    m.connClosed(oldest);
    for (Nanos d = 1; d <= 512; ++d) m.connClosed(d);
    MetricsSnapshot s = m.snapshot(0);
    EXPECT_EQ(s.p50, 257) << oldest;  // index 256 of 1..512
    EXPECT_EQ(s.p90, 461) << oldest;  // index 460
  }
}

TEST(Metrics, RatesCountOpeningsInFullWindowsIncludingTheCutOff) {
  struct Case {
    const char* name;
    std::vector<Nanos> openings;  // before the snapshot
    double rate1, rate5;
  };
  const Case cases[] = {
      {"spread over five minutes", {250 * kSecond, 90 * kSecond, 10 * kSecond}, 1.0 / 60, 3.0 / 300},
      {"exactly at the window edges", {300 * kSecond, 60 * kSecond}, 1.0 / 60, 2.0 / 300},
      {"just outside the window edges", {300 * kSecond + 1, 60 * kSecond + 1}, 0, 1.0 / 300},
      {"all older than six minutes", {420 * kSecond, 400 * kSecond, 361 * kSecond}, 0, 0},
      // Openings entered out of time order: the walk from the newest stops at the first one
      // before the cut-off, even with in-window openings behind it.
      {"an older opening entered later", {30 * kSecond, 61 * kSecond, 59 * kSecond}, 1.0 / 60, 3.0 / 300},
      {"a stale opening kept behind a newer one", {100 * kSecond, 500 * kSecond, 50 * kSecond}, 1.0 / 60, 1.0 / 300},
      // The last opening comes 10 ns after the snapshot's clock reading and prunes only up to
      // the first opening inside its own window, so the one just before it stays and counts.
      {"pruning stops at the first opening inside the window", {100 * kSecond, 300 * kSecond - 5, -10}, 1.0 / 60, 3.0 / 300},
  };
  const Nanos now = 3600 * kSecond;
  for (const Case& c : cases) {
    Metrics m;
    for (Nanos before : c.openings) m.connOpenedAt(at(now - before));
    MetricsSnapshot s = m.snapshotAt(0, at(now));
    EXPECT_DOUBLE_EQ(s.rate1, c.rate1) << c.name;
    EXPECT_DOUBLE_EQ(s.rate5, c.rate5) << c.name;
    EXPECT_EQ(s.total, int64_t(c.openings.size())) << c.name;
  }
}

// The counting rules in their plainest form: prune the front up to the first opening inside
// the 5-minute window; count from the newest back to the first opening before the cut-off.
class WalkModel {
 public:
  void opened(Nanos at) {
    while (head_ < starts_.size() && starts_[head_] < at - 300 * kSecond) ++head_;
    starts_.push_back(at);
  }
  int64_t count(Nanos now, Nanos window) const {
    int64_t n = 0;
    for (size_t i = starts_.size(); i > head_ && starts_[i - 1] >= now - window; --i) ++n;
    return n;
  }
  Nanos recent(size_t back) const { return starts_[starts_.size() - 1 - std::min(back, starts_.size() - 1)]; }

 private:
  std::vector<Nanos> starts_;
  size_t head_ = 0;
};

TEST(Metrics, RatesFollowTheWalkWithAFullWindowAndOpeningsSlightlyOutOfOrder) {
  // About 100 openings a second for 20 minutes, a few entered behind the one before (callers
  // read the clock before the lock), with idle spells longer than the window.
  std::mt19937_64 rng(7);
  Metrics m;
  WalkModel model;
  Nanos t = 0;
  for (int i = 1; i <= 120000; ++i) {
    bool idle = i % 25000 == 0, behind = !idle && rng() % 4 == 0;
    // Mostly a few ns behind; now and then an opening stamped long ago, across the windows' edges.
    Nanos back = rng() % 64 == 0 ? Nanos(rng() % (400 * kSecond)) : Nanos(rng() % 8);
    Nanos opening = behind ? t - back : (t += idle ? 400 * kSecond : Nanos(rng() % (20 * kMillisecond)));
    m.connOpenedAt(at(opening));
    model.opened(opening);
    if (i % 499 != 0 && !idle) continue;
    // Snapshots just before, at and after the newest opening, and with a cut-off falling
    // exactly on a recent opening.
    Nanos onEntry = model.recent(rng() % 50);
    for (Nanos now : {t - 3, t, t + 1, t + 59 * kSecond, onEntry + 60 * kSecond, onEntry + 300 * kSecond,
                      t + 301 * kSecond}) {
      MetricsSnapshot s = m.snapshotAt(0, at(now));
      ASSERT_DOUBLE_EQ(s.rate1, double(model.count(now, 60 * kSecond)) / 60) << "opening " << i << " at " << now;
      ASSERT_DOUBLE_EQ(s.rate5, double(model.count(now, 300 * kSecond)) / 300) << "opening " << i << " at " << now;
    }
  }
}

TEST(Metrics, OpeningsFromSeveralThreadsAreAllCounted) {
  Metrics m;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&m] {
      for (int k = 0; k < kEach; ++k) {
        m.connOpened();
        m.connClosed(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  MetricsSnapshot s = m.snapshot(0);
  EXPECT_EQ(s.total, kThreads * kEach);
  EXPECT_EQ(s.open, 0);
  EXPECT_DOUBLE_EQ(s.rate1, kThreads * kEach / 60.0);
  EXPECT_DOUBLE_EQ(s.rate5, kThreads * kEach / 300.0);
}

TEST(Metrics, SnapshotCopiesTheNewestLogEntriesOldestFirst) {
  struct Case {
    int entries, n;
    std::vector<int> want;  // statuses, oldest first
  };
  const Case cases[] = {
      {3, 0, {}},        {3, -1, {}},      {3, 2, {2, 3}}, {3, 5, {1, 2, 3}},
      {200, 200, range(1, 200)},           {201, 200, range(2, 201)},
      {201, 1000, range(2, 201)},          {0, 5, {}},
      {450, 3, {448, 449, 450}},           {450, 200, range(251, 450)},
  };
  for (const Case& c : cases) {
    Metrics m;
    for (int i = 1; i <= c.entries; ++i) m.addLog(LogEntry{TimePoint::now(), "web", "GET", "/", i, 0, 0});
    EXPECT_EQ(statuses(m.snapshot(c.n)), c.want) << c.entries << " entries, n = " << c.n;
  }
}

}  // namespace
}  // namespace quarvel
