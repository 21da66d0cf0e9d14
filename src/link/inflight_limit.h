#pragma once
// How many bytes the SSH connection may have unacknowledged or unsent: what the path delivers
// in its round trip plus a few milliseconds. A slow uplink's own buffer (a home router's)
// would otherwise fill with bulk data, and every small answer, and every acknowledgement the
// gateway waits for before it sends the next small message, would queue behind it.
//
// The path's round trip is the lowest seen, until a queue that the limit itself cannot have
// made stays for a while: then the connection drains to the floor for a moment, and what the
// round trip is then is the path's (another device's upload fills the same uplink, or the
// route got longer). Without that, someone else's queue reads as ours and the limit shrinks
// with every lower rate it causes.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "link/tcp_path.h"

namespace quarvel {

class InflightLimit {
 public:
  // The queue allowed at the bottleneck. Less costs throughput: the rate measured dips and the
  // limit follows it down (5 ms left a 20 Mbit/s uplink 10-15 % idle); more is latency for
  // every small answer, and each message the gateway sends waits for the acknowledgement of its
  // last one, which crosses this queue too.
  static constexpr std::chrono::microseconds kQueueDelay{8000};

  // `limited`: senders waited for the limit since the last sample.
  void sample(const PathSample& p, bool limited);
  // Bytes allowed unacknowledged plus unsent; SIZE_MAX while the path is still being measured.
  size_t cap() const { return cap_; }
  uint64_t rate() const { return rateMax_; }  // bytes per second
  std::chrono::microseconds baseRtt() const { return baseRtt_; }

 private:
  void takeRate(SteadyTime now, uint64_t rate, bool limited);
  void checkBase(const PathSample& p);
  bool foreignQueue(std::chrono::microseconds rtt) const;
  void recompute();

  size_t cap_ = SIZE_MAX;
  // Delivery rate measured over round trips: the highest of this second and the one before.
  SteadyTime intervalStart_{};
  uint64_t intervalAcked_ = 0;
  bool intervalLimited_ = false;
  bool intervalQueued_ = false;
  uint64_t rateCur_ = 0, ratePrev_ = 0, rateMax_ = 0;
  SteadyTime bucketStart_{};
  // The path's own round trip, and the lowest smoothed round trip since windowStart_.
  std::chrono::microseconds baseRtt_{0};
  std::chrono::microseconds windowMin_{0};
  SteadyTime windowStart_{};
  SteadyTime drainUntil_{};  // the limit is at its floor until then
  bool draining_ = false;
  // The last drain showed the queue was this connection's own: the rate may fall with it.
  bool ownQueue_ = false;
  bool probing_ = true;
  bool startup_ = true;
  int flatRounds_ = 0;
};

}  // namespace quarvel
