#pragma once
// Relays with bytes for the gateway take turns: each turn moves at most one quantum, then the
// next relay in the ring goes, so with several connections sending none waits behind more than
// one quantum of another, and a short answer is not queued behind a long download.
#include <cstddef>
#include <deque>
#include <functional>

#include "link/channel_relay.h"

namespace quarvel {

class SendRing {
 public:
  // Joins at the back; a relay already in the ring keeps its place.
  void add(ChannelRelay& r);
  // Before the relay is destroyed.
  void remove(ChannelRelay& r);
  bool empty() const { return ring_.empty(); }

  // Gives turns of at most `quantum` bytes while `room` lasts (a relay alone in the ring may
  // take all of it); `served` is called for every relay that had a turn. Returns the bytes
  // moved.
  size_t serve(size_t room, size_t quantum, const std::function<void(ChannelRelay&)>& served);

 private:
  std::deque<ChannelRelay*> ring_;
};

}  // namespace quarvel
