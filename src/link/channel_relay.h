#pragma once
// What the I/O loop drives for each forwarded channel. The loop looks only at relays that were
// touched in a round: their descriptor was ready, libssh called back about their channel, a
// deadline came, the channel window they waited for opened, or they had a turn at sending. A
// relay touches itself through the loop whenever something happened that its afterIo() must
// see. What a relay does with its channel is its own business.
#include <cstddef>
#include <cstdint>

#include "link/epoll_set.h"
#include "state/clock.h"

namespace quarvel {

class ChannelRelay {
 public:
  virtual ~ChannelRelay() = default;

  // Once, on the I/O thread, when the loop takes the relay over.
  virtual void start() = 0;
  // The descriptor to watch (-1: none) and poll(2)-style interest in it; the loop keeps the
  // registration in watch().
  virtual int fd() const = 0;
  virtual short events() const = 0;
  virtual EpollSet::Watch& watch() = 0;
  // When the loop must look at this relay again without any I/O; SteadyTime::max() for never.
  virtual SteadyTime deadline() const = 0;
  // What epoll reported for fd().
  virtual void onReady(short revents) = 0;
  // After each round's I/O, for every relay touched in it.
  virtual void afterIo(SteadyTime now) = 0;
  // Done: the loop frees the relay.
  virtual bool finished() const = 0;

  // Sending towards the gateway in turns. wantsTurn(): bytes wait on the local side and the
  // channel can take some. sendTurn() moves at most `limit` of them and says how many.
  virtual bool wantsTurn() const = 0;
  virtual size_t sendTurn(size_t limit) = 0;
  // Cheap: the channel's window has room. Asked of relays that wait for it.
  virtual bool windowOpen() const = 0;

 private:
  friend class IoLoop;
  friend class SendRing;
  // The loop's bookkeeping.
  bool started_ = false;  // touches before start() wait for it: it touches the relay itself
  bool touched_ = false;
  bool inRing_ = false;
  size_t windowSlot_ = SIZE_MAX;  // place among the window watchers; SIZE_MAX: not watching
  size_t resyncSlot_ = SIZE_MAX;  // place among the relays whose interest is synced after the turns
  SteadyTime timer_ = SteadyTime::max();
};

}  // namespace quarvel
