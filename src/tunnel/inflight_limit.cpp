#include "tunnel/inflight_limit.h"

#include <algorithm>

namespace quarvel {

namespace {
constexpr auto kBucket = std::chrono::seconds(1);
constexpr auto kMinInterval = std::chrono::milliseconds(10);
}  // namespace

void InflightLimit::sample(const PathSample& p, bool limited) {
  if (p.minRttUs == 0 || p.srttUs == 0) return;
  minRttUs_ = p.minRttUs;
  if (intervalStart_ == SteadyTime{}) {
    intervalStart_ = bucketStart_ = p.at;
    intervalAcked_ = p.bytesAcked;
    return;
  }
  intervalLimited_ = intervalLimited_ || limited;
  // A queue of more than half the allowance, seen at any sample of this round trip.
  auto queued = std::chrono::microseconds(p.srttUs - std::min(p.srttUs, p.minRttUs));
  intervalQueued_ = intervalQueued_ || queued * 2 > s_.queueDelay;
  auto elapsed = p.at - intervalStart_;
  if (elapsed < std::max<SteadyTime::duration>(std::chrono::microseconds(p.srttUs), kMinInterval)) return;
  double secs = std::chrono::duration<double>(elapsed).count();
  uint64_t rate = uint64_t(double(p.bytesAcked - intervalAcked_) / secs);
  takeRate(p.at, rate, intervalLimited_);
  // Held back by the cap without any queue: the path takes more than we allow.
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
  if (now - bucketStart_ >= kBucket) {
    ratePrev_ = rateCur_;
    rateCur_ = 0;
    bucketStart_ = now;
  }
  rateCur_ = std::max(rateCur_, rate);
  rateMax_ = std::max(rateCur_, ratePrev_);
}

void InflightLimit::recompute() {
  if (rateMax_ == 0) {
    cap_ = SIZE_MAX;
    return;
  }
  double minRtt = minRttUs_ / 1e6;
  // Now and then one round trip with a quarter more, then one with less to drain what that
  // queued: a rate measured low comes back up.
  double gain = 1.0;
  if (s_.cycle) {
    static constexpr double kGains[] = {1.25, 0.85, 1, 1, 1, 1, 1, 1};
    gain = kGains[cycle_++ % 8];
  }
  double bytes = probing_ ? s_.probeGain * double(rateMax_) * minRtt
                          : double(rateMax_) * (gain * minRtt + s_.queueDelay.count() / 1e6);
  cap_ = std::max(s_.floor, size_t(bytes));
}

}  // namespace quarvel
