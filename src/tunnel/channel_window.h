#pragma once
// The receive window a relay grants its channel. libssh keeps 1,280,000 bytes and renews them
// only below half, which caps an upload at distance (6 MB/s at 100 ms). This window starts at
// OpenSSH's client's 2 MiB, is topped up every 128 KiB the local side has taken, and grows to
// twice what the gateway sends in a round trip whenever that is more than half of it, up to
// 16 MiB and out of a budget all relays share. A window larger than the path needs costs too:
// an OpenSSH gateway then reads megabytes from the public client ahead of what it can send and
// slows down.
// Grants follow only what the local side has taken, so a local service that reads slowly
// leaves at most one window of bytes with the agent. A window that stays more than twice what
// the gateway sends shrinks again and gives its share of the budget back, so a connection that
// once uploaded fast does not keep it from the others while it idles; the share goes back only
// as far as the last grant no longer lets the gateway send more.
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
  // Round trips in which the gateway sent less than a quarter of the window before it halves.
  static constexpr int kQuietRounds = 4;

  // The local side took n bytes from the channel.
  void taken(size_t n) {
    sinceGrant_ += n;
    inRound_ += n;
  }
  // Measures what the gateway sent over the round trips since the last look: grows or shrinks
  // the window. Cheap when less than a round trip has passed.
  void look(SteadyTime now, std::chrono::microseconds rtt, ByteBudget& budget);
  // The window to grant now (its whole size), or 0 when the last grant still stands.
  size_t due() const { return granted_ && !grew_ && sinceGrant_ < kStep ? 0 : size_; }
  // The window due went out.
  void granted();
  // When a window holding part of the budget wants a look though nothing moves; max() when none.
  SteadyTime nextLook() const;
  // What this window holds of the shared budget.
  size_t extra() const { return charged_; }
  size_t size() const { return size_; }

 private:
  void release(ByteBudget& budget);
  // The part of the last grant the local side has not taken yet.
  size_t outstanding() const { return lastGrant_ > sinceGrant_ ? lastGrant_ - sinceGrant_ : 0; }

  size_t size_ = kFirst;
  size_t charged_ = 0;    // taken from the budget
  size_t lastGrant_ = 0;  // what the gateway may send after the last grant
  size_t sinceGrant_ = 0;
  size_t inRound_ = 0;
  SteadyTime roundStart_{};
  std::chrono::microseconds rtt_{0};  // the round trip of the last look
  int quiet_ = 0;      // round trips in a row that used little of the window
  bool granted_ = false;
  bool grew_ = false;  // since the last grant
};

}  // namespace quarvel
