#pragma once
// How many bytes the SSH connection may have unacknowledged or unsent: what the path delivers
// in its shortest round trip plus a few milliseconds. A slow uplink's own buffer (a home
// router's) would otherwise fill with bulk data, and every small answer, and every
// acknowledgement the gateway waits for before it sends the next small message, would queue
// behind it.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "link/tcp_path.h"

namespace quarvel {

class InflightLimit {
 public:
  // `limited`: senders waited for the limit since the last sample.
  void sample(const PathSample& p, bool limited);
  // Bytes allowed unacknowledged plus unsent; SIZE_MAX while the path is still being measured.
  size_t cap() const { return cap_; }
  uint64_t rate() const { return rateMax_; }  // bytes per second

 private:
  void takeRate(SteadyTime now, uint64_t rate, bool limited);
  void recompute();

  size_t cap_ = SIZE_MAX;
  // Delivery rate measured over round trips: the highest of this second and the one before.
  SteadyTime intervalStart_{};
  uint64_t intervalAcked_ = 0;
  bool intervalLimited_ = false;
  bool intervalQueued_ = false;
  uint64_t rateCur_ = 0, ratePrev_ = 0, rateMax_ = 0;
  SteadyTime bucketStart_{};
  std::chrono::microseconds minRtt_{0};
  bool probing_ = true;
  bool startup_ = true;
  int flatRounds_ = 0;
};

}  // namespace quarvel
