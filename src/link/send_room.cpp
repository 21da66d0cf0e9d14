#include "link/send_room.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace quarvel {

namespace {

// Unsent bytes the socket may hold: enough to keep a fast path busy between two wake-ups,
// little next to a slow uplink's second (20 Mbit/s: 13 ms).
constexpr int kUnsentTarget = 32 * 1024;

}  // namespace

SendRoom::SendRoom(int fd) : fd_(fd) {
  // The system's congestion control stays: under the in-flight limit a model-based one (bbr)
  // gains nothing in rate and its own probing adds spikes of queue.
  int lowat = kUnsentTarget;
  setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

SendRoom::Room SendRoom::measure(bool libsshEmpty, bool waited) {
  if (!libsshEmpty) return {};
#ifdef __linux__
  int unsent = 0, queued = 0;
  if (ioctl(fd_, SIOCOUTQNSD, &unsent) != 0 || ioctl(fd_, SIOCOUTQ, &queued) != 0) return {};
  Room room;
  room.bytes = size_t(std::max(0, kUnsentTarget - unsent));
  if (auto p = readPath(fd_)) limit_.sample(*p, waited);
  size_t cap = limit_.cap();
  if (cap != SIZE_MAX) {
    size_t capRoom = size_t(queued) < cap ? cap - size_t(queued) : 0;
    if (capRoom < room.bytes) {
      room.bytes = capRoom;
      room.waitForAcks = capRoom == 0;
    }
  }
  return room;
#else
  (void)waited;
  return {size_t(kUnsentTarget), false};
#endif
}

}  // namespace quarvel
