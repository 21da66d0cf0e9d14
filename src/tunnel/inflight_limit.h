#pragma once
// How many bytes the SSH connection may have unacknowledged or unsent: about one round trip's
// worth at the rate the path delivers, plus a few milliseconds. A slow uplink's own buffer
// (a home router's) would otherwise fill with our bulk data, and every small answer, and every
// acknowledgement that the gateway waits for, would queue behind it.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quarvel {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the kernel tells about the SSH socket's path.
struct PathSample {
  SteadyTime at;
  uint32_t srttUs = 0;
  uint32_t minRttUs = 0;
  uint64_t bytesAcked = 0;  // since the connection began
};

class InflightLimit {
 public:
  struct Settings {
    std::chrono::microseconds queueDelay{5000};  // queue we allow at the bottleneck
    size_t floor = 32 * 1024;
    double probeGain = 2.0;  // while capped and no queue builds: the path can take more
    bool cycle = false;      // probe for more rate every eighth round trip
  };
  InflightLimit() = default;
  explicit InflightLimit(Settings s) : s_(s) {}

  // `limited`: senders waited for the cap since the last sample.
  void sample(const PathSample& p, bool limited);
  // Bytes allowed unacknowledged plus unsent; SIZE_MAX until the path has been measured.
  size_t cap() const { return cap_; }
  uint64_t rate() const { return rateMax_; }
  bool probing() const { return probing_; }

 private:
  void takeRate(SteadyTime now, uint64_t rate, bool limited);
  void recompute();

  Settings s_;
  size_t cap_ = SIZE_MAX;
  // Delivery rate measured over round trips; windowed maximum of this bucket and the one before.
  SteadyTime intervalStart_{};
  uint64_t intervalAcked_ = 0;
  bool intervalLimited_ = false;
  bool intervalQueued_ = false;
  uint64_t rateCur_ = 0, ratePrev_ = 0, rateMax_ = 0;
  SteadyTime bucketStart_{};
  uint32_t minRttUs_ = 0;
  bool probing_ = true;
  unsigned cycle_ = 0;
};

}  // namespace quarvel
