#pragma once
// How many bytes the SSH connection takes now without queueing them anywhere: what libssh
// holds has gone into the socket, the socket's unsent bytes stay under a target, and
// the bytes in flight stay under the in-flight limit. Relays read their local sockets only
// as far as this room goes, so a slow uplink's backlog stays in the local sockets, where it
// costs no memory, delays no other connection and is dropped with a connection that ends.
#include <algorithm>
#include <cstddef>
#include <optional>

#include "link/inflight_limit.h"
#include "state/clock.h"

namespace quarvel {

class SendRoom {
 public:
  // Sets the socket up: the kernel reports it writable once its unsent bytes fall below the
  // target.
  explicit SendRoom(int fd);

  struct Room {
    size_t bytes = 0;
    // Held back by the in-flight limit: acknowledgements make room, and no readiness event
    // tells of them.
    bool waitForAcks = false;
  };
  // `libsshEmpty`: libssh's output buffer went into the socket. `waited`: senders were held
  // back since the last call.
  Room measure(SteadyTime now, bool libsshEmpty, bool waited);
  // Bytes written to the socket since measure().
  void moved(size_t n) { left_ -= std::min(left_, n); }
  // The path as the last measure() read it.
  const std::optional<PathSample>& lastPath() const { return last_; }

 private:
  Room read(bool waited);
  void setLowat(int bytes);

  int fd_;
  int lowat_ = 0;  // the unsent target, also the socket's TCP_NOTSENT_LOWAT
  InflightLimit limit_;
  std::optional<PathSample> last_;
  // The room of the last read less what was written since. Only our own writes take room, so
  // it is never more than a read would find now.
  size_t left_ = 0;
  SteadyTime readAt_{};
};

}  // namespace quarvel
