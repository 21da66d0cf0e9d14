#include "link/inflight_limit.h"

#include <gtest/gtest.h>

namespace {

using quarvel::InflightLimit;
using quarvel::PathSample;
using namespace std::chrono_literals;

// A path that delivers `rate` bytes a second, sampled every millisecond for a while.
struct Path {
  double rate;
  std::chrono::microseconds minRtt, srtt;
};

void run(InflightLimit& limit, const Path& p, bool limited, std::chrono::milliseconds during,
         quarvel::SteadyTime& t, uint64_t& acked) {
  for (auto end = t + during; t < end; t += 1ms) {
    acked += uint64_t(p.rate / 1000);
    limit.sample({t, p.srtt, p.minRtt, acked}, limited);
  }
}

// The limit is what the path carries in its shortest round trip plus 5 ms of queue; while held
// back with no queue at all it allows at least another round trip's worth, so a faster path is
// found, and falls back once a queue shows; stretches with little to send never lower it.
TEST(InflightLimit, FollowsTheDeliveredRateTimesTheShortestRoundTrip) {
  const Path slowUplink{2.5e6, 40ms, 46ms};  // 20 Mbit/s, 40 ms, a few ms queued
  InflightLimit limit;
  auto t = quarvel::SteadyTime{} + 1s;
  uint64_t acked = 0;
  EXPECT_EQ(limit.cap(), SIZE_MAX);  // unmeasured: no limit
  run(limit, slowUplink, true, 3s, t, acked);
  EXPECT_NEAR(double(limit.cap()), 2.5e6 * 0.045, 2.5e6 * 0.045 * 0.05);

  run(limit, {0.5e6, 40ms, 40ms}, false, 500ms, t, acked);  // little to send
  EXPECT_NEAR(double(limit.cap()), 2.5e6 * 0.045, 2.5e6 * 0.045 * 0.05);

  run(limit, {2.5e6, 40ms, 40ms}, true, 200ms, t, acked);  // held back, and nothing queues
  EXPECT_GE(double(limit.cap()), 2.5e6 * 0.085 * 0.95);

  run(limit, slowUplink, true, 200ms, t, acked);  // the queue shows again
  EXPECT_NEAR(double(limit.cap()), 2.5e6 * 0.045, 2.5e6 * 0.045 * 0.05);
}

// On a path of microseconds (loopback, a LAN) a round trip's worth is a few bytes: probing must
// not shrink the limit below the queue allowance, or a fast transfer waits for acknowledgements.
TEST(InflightLimit, AShortPathKeepsTheQueueAllowanceWhileProbing) {
  InflightLimit limit;
  auto t = quarvel::SteadyTime{} + 1s;
  uint64_t acked = 0;
  run(limit, {200e6, 30us, 35us}, true, 2s, t, acked);
  EXPECT_GE(double(limit.cap()), 200e6 * 0.005 * 0.95);
}

}  // namespace

namespace {

// While the rate still grows and nothing queues, the congestion control's own start runs
// unlimited; once the rate is flat for a few round trips, the limit holds.
TEST(InflightLimit, LeavesTheStartAloneUntilTheRateStopsGrowing) {
  InflightLimit limit;
  auto t = quarvel::SteadyTime{} + 1s;
  uint64_t acked = 0;
  double rate = 1e6;
  for (int rtt = 0; rtt < 6; ++rtt, rate *= 2) {
    run(limit, {rate, 100ms, 100ms}, true, 100ms, t, acked);
    EXPECT_EQ(limit.cap(), SIZE_MAX) << "round trip " << rtt;
  }
  run(limit, {rate, 100ms, 100ms}, true, 1s, t, acked);
  EXPECT_LT(limit.cap(), SIZE_MAX);
}

}  // namespace

namespace {

// When the agent itself is late (a busy machine: it looks again only every 10 ms), a short
// path delivers no more than the limit per wake-up. The limit must not follow that rate down,
// or it ends at its floor and a loopback download crawls at a few MB/s.
TEST(InflightLimit, AHeldBackShortPathGrowsTheLimitInsteadOfFollowingItsOwnRate) {
  InflightLimit limit;
  auto t = quarvel::SteadyTime{} + 1s;
  uint64_t acked = 0;
  const double pathRate = 200e6;
  run(limit, {pathRate, 30us, 35us}, true, 1s, t, acked);  // start-up, then the limit holds
  for (auto end = t + 3s; t < end; t += 10ms) {
    // One wake-up every 10 ms: what went out then is acknowledged by the next.
    acked += uint64_t(std::min(pathRate * 0.010, double(limit.cap())));
    limit.sample({t, 35us, 30us, acked}, true);
  }
  EXPECT_GE(double(limit.cap()), pathRate * 0.005 * 0.95);
}

}  // namespace
