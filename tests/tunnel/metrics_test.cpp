/*
 * Tests Metrics: connection counts, p50 and p90 over the most recent 512 close durations, opening
 * rates over one and five minutes, and the newest log entries a snapshot copies. The
 * time-sensitive checks use connOpenedAt and snapshotAt with time points built from one base, so
 * window edges can be hit to the nanosecond.
 */
#include "tunnel/metrics.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarvel {
namespace {

// Captured once, so every offset passed to at() shares one origin.
const TimePoint kBase = TimePoint::now();

TimePoint at(Nanos offset) {
  auto d = std::chrono::nanoseconds(offset);
  // The wall and monotonic parts move by the same offset, so they stay consistent with each other.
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
  // Each percentile takes sorted[floor(n * q)]. For example, 40, 10, 30, 20 sorts to 10..40, so
  // p50 is index floor(4 * 0.5) = 2, which is 30, and p90 is index floor(3.6) = 3, which is 40.
  // Negative durations sort like any other.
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
  // Only openings no older than the window count: 300 s and 60 s ago are inside, and one
  // nanosecond more is outside. rate1 divides its count by 60 and rate5 by 300, so three openings
  // within five minutes give 3/300.
  const Case cases[] = {
      {"spread over five minutes", {250 * kSecond, 90 * kSecond, 10 * kSecond}, 1.0 / 60, 3.0 / 300},
      {"exactly at the window edges", {300 * kSecond, 60 * kSecond}, 1.0 / 60, 2.0 / 300},
      {"just outside the window edges", {300 * kSecond + 1, 60 * kSecond + 1}, 0, 1.0 / 300},
      {"all older than six minutes", {420 * kSecond, 400 * kSecond, 361 * kSecond}, 0, 0},
  };
  // An hour past the base keeps every opening time after kBase.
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

TEST(Metrics, SnapshotCopiesTheNewestLogEntriesOldestFirst) {
  struct Case {
    int entries, n;
    std::vector<int> want;  // statuses, oldest first
  };
  // The log keeps the newest 200 entries, and a snapshot returns min(n, held) of them. An n of
  // zero or less gives none, and 201 entries yield statuses 2..201.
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
