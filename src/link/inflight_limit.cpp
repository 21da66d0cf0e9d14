#include "link/inflight_limit.h"

#include <algorithm>

namespace quarvel {

namespace {

// The queue allowed at the bottleneck. Less costs throughput: the rate measured dips and the
// limit follows it down; more is latency for every small answer.
constexpr auto kQueueDelay = std::chrono::microseconds(5000);
constexpr size_t kFloor = 32 * 1024;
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

}  // namespace

void InflightLimit::sample(const PathSample& p, bool limited) {
  if (p.minRtt.count() == 0 || p.srtt.count() == 0) return;
  minRtt_ = p.minRtt;
  if (intervalStart_ == SteadyTime{}) {
    intervalStart_ = bucketStart_ = p.at;
    intervalAcked_ = p.bytesAcked;
    return;
  }
  intervalLimited_ = intervalLimited_ || limited;
  // A queue of more than half the allowance at any sample of this round trip.
  intervalQueued_ = intervalQueued_ || (p.srtt - std::min(p.srtt, p.minRtt)) * 2 > kQueueDelay;
  auto elapsed = p.at - intervalStart_;
  if (elapsed < std::max<SteadyTime::duration>(p.srtt, kMinInterval)) return;
  double secs = std::chrono::duration<double>(elapsed).count();
  uint64_t before = rateMax_;
  takeRate(p.at, uint64_t(double(p.bytesAcked - intervalAcked_) / secs), intervalLimited_);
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
  // Until the path shows a queue or its rate stops growing, the congestion control's own
  // start finds the rate faster than any limit derived from it.
  if (startup_ || rateMax_ == 0) {
    cap_ = SIZE_MAX;
    return;
  }
  double minRtt = std::chrono::duration<double>(minRtt_).count();
  double queue = std::chrono::duration<double>(kQueueDelay).count();
  // Probing adds a round trip's worth on top: on a short path that is less than the queue.
  double bytes = double(rateMax_) * ((probing_ ? kProbeGain : 1.0) * minRtt + queue);
  if (probing_ && cap_ != SIZE_MAX) bytes = std::max(bytes, kProbeGrowth * double(cap_));
  cap_ = std::max(kFloor, size_t(bytes));
}

}  // namespace quarvel
