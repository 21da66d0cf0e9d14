#pragma once
// What the I/O loop drives for each forwarded channel. Every round the loop asks each relay
// what it waits for (a descriptor with its events, a deadline), waits for all of them at once,
// hands each relay the readiness it got, and then lets every relay move on. What a relay does
// with its channel is its own business.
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
  // After each round's I/O: channel data arrives inside libssh calls, not through fd().
  virtual void afterIo(SteadyTime now) = 0;
  // Done: the loop frees the relay.
  virtual bool finished() const = 0;
};

}  // namespace quarvel
