#pragma once
// How many bytes the SSH connection takes now without queueing them anywhere: what libssh
// holds has gone into the socket, the socket's unsent bytes stay under a target, and
// the bytes in flight stay under the in-flight limit. Relays read their local sockets only
// as far as this room goes, so a slow uplink's backlog stays in the local sockets, where it
// costs no memory, delays no other connection and is dropped with a connection that ends.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/inflight_limit.h"
#include "state/clock.h"

namespace quarvel {

class SendRoom {
 public:
  // Rounds soon after a read reuse it, less what was written since, while that leaves a
  // quantum: short exchanges then cost no socket reads (two system calls a round). Only our
  // own writes take room, so the reuse never allows more than a read would; the limits it was
  // computed with (the unsent target, the in-flight limit) are at most this old.
  static constexpr std::chrono::milliseconds kReuseFor{10};
  static constexpr size_t kReuseAtLeast = 16 * 1024;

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
  // back since the last call. `written`: every byte written to the socket so far.
  Room measure(SteadyTime now, bool libsshEmpty, bool waited, uint64_t written);
  // The path as the last measure() read it.
  const std::optional<PathSample>& lastPath() const { return last_; }

 private:
  Room read(bool waited);
  void setLowat(int bytes);

  int fd_;
  int lowat_ = 0;  // the unsent target, also the socket's TCP_NOTSENT_LOWAT
  InflightLimit limit_;
  std::optional<PathSample> last_;
  // The last read: its room, when, and the bytes written by then. That room less what was
  // written since is never more than a read would find now: only our own writes take room.
  size_t readRoom_ = 0;
  SteadyTime readAt_{};
  uint64_t writtenAtRead_ = 0;
};

}  // namespace quarvel
