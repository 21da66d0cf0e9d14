#include "link/inflight_limit.h"

#include <algorithm>

namespace quarvel {

namespace {

constexpr size_t kFloor = 32 * 1024;
// Far more than any socket holds: a limit this high no longer limits.
constexpr double kCeiling = double(1u << 30);
// Held back by the limit while no queue builds: the path takes more, so allow another round
// trip's worth until a queue shows.
constexpr double kProbeGain = 2.0;
// ... and never less than a quarter more than the last limit: a rate measured while held back
// is the limit's own, and on a short path, with the agent late, it would pull the limit down.
constexpr double kProbeGrowth = 1.25;
constexpr auto kRateBucket = std::chrono::seconds(1);
// Start-up ends once the rate has grown by less than a quarter in this many round trips.
constexpr int kFlatRounds = 3;
constexpr auto kMinInterval = std::chrono::milliseconds(10);
// How long a queue the limit cannot have made may stay before the path is measured again.
constexpr auto kBaseWindow = std::chrono::seconds(10);
// A drain lasts this many smoothed round trips: the smoothing forgets the old queue by then.
constexpr int kDrainRounds = 2;
constexpr auto kMinDrain = std::chrono::milliseconds(50);

}  // namespace

void InflightLimit::sample(const PathSample& p, bool limited) {
  if (p.minRtt.count() == 0 || p.srtt.count() == 0) return;
  if (intervalStart_ == SteadyTime{}) {
    intervalStart_ = bucketStart_ = windowStart_ = p.at;
    intervalAcked_ = p.bytesAcked;
    baseRtt_ = p.minRtt;
    windowMin_ = p.srtt;
    return;
  }
  checkBase(p);
  if (draining_) {
    // A rate taken at the floor says nothing about the path.
    intervalStart_ = p.at;
    intervalAcked_ = p.bytesAcked;
    intervalLimited_ = intervalQueued_ = false;
    recompute();
    return;
  }
  intervalLimited_ = intervalLimited_ || limited;
  // A queue of more than half the allowance at any sample of this round trip.
  intervalQueued_ = intervalQueued_ || (p.srtt - std::min(p.srtt, baseRtt_)) * 2 > kQueueDelay;
  auto elapsed = p.at - intervalStart_;
  if (elapsed < std::max<SteadyTime::duration>(p.srtt, kMinInterval)) return;
  double secs = std::chrono::duration<double>(elapsed).count();
  uint64_t before = rateMax_;
  // Held at the limit behind a queue it cannot have made: the rate is someone else's doing, and
  // following it down would shrink the limit further.
  bool hold = intervalLimited_ && foreignQueue(p.srtt) && !ownQueue_;
  if (!hold) takeRate(p.at, uint64_t(double(p.bytesAcked - intervalAcked_) / secs), intervalLimited_);
  if (startup_) {
    flatRounds_ = double(rateMax_) >= 1.25 * double(before) ? 0 : flatRounds_ + 1;
    startup_ = !intervalQueued_ && flatRounds_ < kFlatRounds;
  }
  probing_ = intervalLimited_ && !intervalQueued_;
  intervalStart_ = p.at;
  intervalAcked_ = p.bytesAcked;
  intervalLimited_ = intervalQueued_ = false;
  recompute();
}

bool InflightLimit::foreignQueue(std::chrono::microseconds rtt) const {
  // At the limit this connection keeps at most the allowance queued; twice that, and an eighth
  // of the round trip for noise, is more than it can have made.
  return rtt > baseRtt_ + 2 * kQueueDelay + baseRtt_ / 8;
}

void InflightLimit::checkBase(const PathSample& p) {
  // A lower round trip is the path's at once.
  baseRtt_ = std::min(baseRtt_, p.srtt);
  windowMin_ = std::min(windowMin_, p.srtt);
  if (draining_) {
    if (p.at < drainUntil_) return;
    draining_ = false;
    ownQueue_ = !foreignQueue(p.srtt);
    if (!ownQueue_) baseRtt_ = p.srtt;
    windowStart_ = p.at;
    windowMin_ = p.srtt;
    return;
  }
  if (p.at - windowStart_ < kBaseWindow) return;
  if (foreignQueue(windowMin_) && !startup_) {
    draining_ = true;
    drainUntil_ = p.at + std::max<SteadyTime::duration>(kDrainRounds * p.srtt, kMinDrain);
    return;
  }
  ownQueue_ = false;
  windowStart_ = p.at;
  windowMin_ = p.srtt;
}

void InflightLimit::takeRate(SteadyTime now, uint64_t rate, bool limited) {
  // A round trip with less to send than allowed says little about the path, unless it beat
  // every measure so far.
  if (!limited && rate <= rateMax_) return;
  if (now - bucketStart_ >= kRateBucket) {
    ratePrev_ = rateCur_;
    rateCur_ = 0;
    bucketStart_ = now;
  }
  rateCur_ = std::max(rateCur_, rate);
  rateMax_ = std::max(rateCur_, ratePrev_);
}

void InflightLimit::recompute() {
  if (draining_) {
    cap_ = kFloor;
    return;
  }
  // Until the path shows a queue or its rate stops growing, the congestion control's own
  // start finds the rate faster than any limit derived from it.
  if (startup_ || rateMax_ == 0) {
    cap_ = SIZE_MAX;
    return;
  }
  double base = std::chrono::duration<double>(baseRtt_).count();
  double queue = std::chrono::duration<double>(kQueueDelay).count();
  // Probing adds a round trip's worth on top: on a short path that is less than the queue.
  double bytes = double(rateMax_) * ((probing_ ? kProbeGain : 1.0) * base + queue);
  if (probing_ && cap_ != SIZE_MAX) bytes = std::max(bytes, kProbeGrowth * double(cap_));
  // Held back for long with no queue (a short path where the agent itself is the slow part),
  // the probe would grow it past what a size_t holds.
  cap_ = std::max(kFloor, size_t(std::min(bytes, kCeiling)));
}

}  // namespace quarvel
