#include "link/inflight_limit.h"

#include <gtest/gtest.h>

namespace {

using quarvel::InflightLimit;
using quarvel::PathSample;
using namespace std::chrono_literals;

// The queue the limit allows, in seconds.
const double kQueue = std::chrono::duration<double>(InflightLimit::kQueueDelay).count();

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

// The limit is what the path carries in its shortest round trip plus the queue allowed; while held
// back with no queue at all it allows at least another round trip's worth, so a faster path is
// found, and falls back once a queue shows; stretches with little to send never lower it.
TEST(InflightLimit, FollowsTheDeliveredRateTimesTheShortestRoundTrip) {
  // 20 Mbit/s, 40 ms, the allowance queued
  const Path slowUplink{2.5e6, 40ms, 40ms + InflightLimit::kQueueDelay};
  InflightLimit limit;
  auto t = quarvel::SteadyTime{} + 1s;
  uint64_t acked = 0;
  EXPECT_EQ(limit.cap(), SIZE_MAX);  // unmeasured: no limit
  run(limit, slowUplink, true, 3s, t, acked);
  EXPECT_NEAR(double(limit.cap()), 2.5e6 * (0.040 + kQueue), 2.5e6 * (0.040 + kQueue) * 0.05);

  run(limit, {0.5e6, 40ms, 40ms}, false, 500ms, t, acked);  // little to send
  EXPECT_NEAR(double(limit.cap()), 2.5e6 * (0.040 + kQueue), 2.5e6 * (0.040 + kQueue) * 0.05);

  run(limit, {2.5e6, 40ms, 40ms}, true, 200ms, t, acked);  // held back, and nothing queues
  EXPECT_GE(double(limit.cap()), 2.5e6 * (0.080 + kQueue) * 0.95);

  run(limit, slowUplink, true, 200ms, t, acked);  // the queue shows again
  EXPECT_NEAR(double(limit.cap()), 2.5e6 * (0.040 + kQueue), 2.5e6 * (0.040 + kQueue) * 0.05);
}

// On a path of microseconds (loopback, a LAN) a round trip's worth is a few bytes: probing must
// not shrink the limit below the queue allowance, or a fast transfer waits for acknowledgements.
TEST(InflightLimit, AShortPathKeepsTheQueueAllowanceWhileProbing) {
  InflightLimit limit;
  auto t = quarvel::SteadyTime{} + 1s;
  uint64_t acked = 0;
  run(limit, {200e6, 30us, 35us}, true, 2s, t, acked);
  EXPECT_GE(double(limit.cap()), 200e6 * kQueue * 0.95);
}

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

// A bulk sender on a shaped uplink, in 1 ms steps: it keeps the limit's worth in flight (while
// there is no limit, a congestion window that doubles every round trip up to twice the path's
// worth plus 64 KiB); the
// uplink delivers at most its rate, shared evenly with a competing upload that keeps `foreign`
// of queue standing whatever the sender does; what the sender's share cannot carry queues
// behind it.
struct Uplink {
  double rate;  // bytes a second
  std::chrono::microseconds base;
  std::chrono::microseconds foreign{0};
};

struct Flow {
  double rate = 0;  // what the sender got in the last step, bytes a second
  double rtt = 0;   // seconds
};

class SimulatedPath {
 public:
  Flow step(InflightLimit& limit, const Uplink& u) {
    double base = std::chrono::duration<double>(u.base + u.foreign).count();
    double share = u.foreign.count() > 0 ? u.rate / 2 : u.rate;
    cwnd_ = std::min(cwnd_ * (1 + 0.001 / std::max(srtt_, 0.001)), 2 * share * base + 65536);
    double inflight = limit.cap() == SIZE_MAX ? cwnd_ : double(limit.cap());
    Flow f;
    f.rate = std::min(share, inflight / base);
    f.rtt = base + std::max(0.0, inflight - share * base) / u.rate;
    srtt_ += (f.rtt - srtt_) / 8;
    minRtt_ = std::min(minRtt_, f.rtt);
    acked_ += f.rate / 1000;
    t_ += 1ms;
    auto us = [](double s) { return std::chrono::microseconds(int64_t(s * 1e6)); };
    limit.sample({t_, us(srtt_), us(minRtt_), uint64_t(acked_)}, limit.cap() != SIZE_MAX);
    return f;
  }
  // Runs for `during`; the lowest rate and the highest round trip over its last `tail`.
  Flow run(InflightLimit& limit, const Uplink& u, std::chrono::milliseconds during,
           std::chrono::milliseconds tail, Flow* worst = nullptr) {
    Flow last, low{1e18, 0};
    for (auto i = 0ms; i < during; i += 1ms) {
      last = step(limit, u);
      if (i >= during - tail) {
        low.rate = std::min(low.rate, last.rate);
        low.rtt = std::max(low.rtt, last.rtt);
      }
    }
    if (worst) *worst = low;
    return last;
  }

 private:
  quarvel::SteadyTime t_ = quarvel::SteadyTime{} + 1s;
  double srtt_ = 0.04, minRtt_ = 1e9, acked_ = 0, cwnd_ = 14600;
};

// The limit keeps this connection's own queue to a few milliseconds, but another device's queue
// on the same uplink, or a longer route, is the path's: it must not read that as its own and
// shrink below what the path delivers, neither before it measures the path again (about ten
// seconds) nor after.
TEST(InflightLimit, KeepsWhatThePathDeliversWhenTheQueueIsNotItsOwn) {
  const Uplink solo{2.5e6, 40ms};
  struct Case {
    const char* name;
    Uplink then;
    double minEarly;  // of the uplink's rate, lowest over seconds 1 to 9 after the change
    double minRate;   // likewise, over the last 5 s of a minute
    double maxRtt;    // seconds, over the last 5 s
  };
  const Case cases[] = {
      {"alone on the uplink", solo, 0.9, 0.9, 0.040 + 2 * kQueue},
      // Half the uplink is this connection's fair share; a probe may add a round trip's worth.
      {"another upload keeps 100 ms queued", {2.5e6, 40ms, 100ms}, 0.25, 0.45, 0.140 + 0.080},
      {"the route grows from 40 to 100 ms", {2.5e6, 100ms}, 0.3, 0.9, 0.100 + 2 * kQueue},
      // Its own queue for a while, then gone.
      {"the uplink halves", {1.25e6, 40ms}, 0.9, 0.9, 0.040 + 2 * kQueue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InflightLimit limit;
    SimulatedPath path;
    path.run(limit, solo, 10s, 0ms);
    ASSERT_LT(limit.cap(), SIZE_MAX);
    Flow early, late;
    path.run(limit, c.then, 9s, 8s, &early);
    EXPECT_GE(early.rate, c.minEarly * c.then.rate) << "cap " << limit.cap();
    path.run(limit, c.then, 51s, 5s, &late);
    EXPECT_GE(late.rate, c.minRate * c.then.rate) << "cap " << limit.cap();
    EXPECT_LE(late.rtt, c.maxRtt) << "cap " << limit.cap();
  }
}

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
  EXPECT_GE(double(limit.cap()), pathRate * kQueue * 0.95);
}

}  // namespace
