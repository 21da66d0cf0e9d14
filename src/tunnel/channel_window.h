#pragma once
// The receive window a relay grants its channel. libssh keeps 1,280,000 bytes and renews them
// only below half, which caps an upload at distance (6 MB/s at 100 ms). This window starts at
// OpenSSH's client's 2 MiB, is topped up every 128 KiB the local side has taken, and grows to
// twice what the gateway sends in a round trip whenever that is more than half of it, up to
// 16 MiB and out of a budget all relays share. A window larger than the path needs costs too: an OpenSSH gateway
// then reads megabytes from the public client ahead of what it can send and slows down.
// Grants follow only what the local side has taken, so a local service that reads slowly
// leaves at most one window of bytes with the agent.
#include <chrono>
#include <cstddef>

#include "link/byte_budget.h"
#include "state/clock.h"

namespace quarvel {

class ChannelWindow {
 public:
  static constexpr size_t kFirst = 2u << 20;
  static constexpr size_t kMax = 16u << 20;
  static constexpr size_t kStep = 128u << 10;

  // The local side took n bytes from the channel.
  void taken(size_t n) {
    sinceGrant_ += n;
    inRound_ += n;
  }
  // The window to grant now (its whole size), or 0 when the last grant still stands.
  size_t due(SteadyTime now, std::chrono::microseconds rtt, ByteBudget& budget);
  // What this window holds of the shared budget.
  size_t extra() const { return size_ - kFirst; }
  size_t size() const { return size_; }

 private:
  size_t size_ = kFirst;
  size_t sinceGrant_ = 0;
  size_t inRound_ = 0;
  SteadyTime roundStart_{};
  bool granted_ = false;
};

}  // namespace quarvel
