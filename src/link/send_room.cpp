#include "link/send_room.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace quarvel {

namespace {

// Unsent bytes the socket may hold: a quarter of the congestion window, so the congestion
// control always has bytes for what the next acknowledgements allow, even when the loop is
// late; at least 32 KiB (13 ms of a 20 Mbit/s uplink); the in-flight limit bounds the rest.
constexpr int kMinUnsent = 32 * 1024;
constexpr int kMaxUnsent = 4 << 20;

int unsentTarget(const PathSample& p) {
  return int(std::clamp<uint64_t>(p.cwndBytes / 4, kMinUnsent, kMaxUnsent));
}

}  // namespace

SendRoom::SendRoom(int fd) : fd_(fd) {
  // The system's congestion control stays: under the in-flight limit a model-based one (bbr)
  // gains nothing in rate and its own probing adds spikes of queue.
  setLowat(kMinUnsent);
}

void SendRoom::setLowat(int bytes) {
  // Rewritten only when it moved by a quarter: the kernel keeps it per socket.
  if (bytes * 4 > lowat_ * 3 && bytes * 3 < lowat_ * 4) return;
  lowat_ = bytes;
  setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat_, sizeof lowat_);
}

SendRoom::Room SendRoom::measure(SteadyTime now, bool libsshEmpty, bool waited, uint64_t written) {
  if (!libsshEmpty) return {};
  // Senders held back want the room acknowledgements made, which only a read finds.
  uint64_t since = written - writtenAtRead_;
  if (!waited && now - readAt_ < kReuseFor && readRoom_ >= since + kReuseAtLeast) {
    return {size_t(readRoom_ - since), false};
  }
  Room room = read(waited);
  readRoom_ = room.bytes;
  readAt_ = now;
  writtenAtRead_ = written;
  return room;
}

SendRoom::Room SendRoom::read(bool waited) {
#ifdef __linux__
  // One TCP_INFO read gives the unsent bytes too.
  int queued = 0;
  std::optional<PathSample> p = readPath(fd_);
  last_ = p;
  // A kernel that does not tell: a fixed room, as where there is no such read at all. No room
  // would leave the senders waiting for a socket that is writable all along.
  if (!p || ioctl(fd_, SIOCOUTQ, &queued) != 0) return {size_t(kMinUnsent), false};
  limit_.sample(*p, waited);
  setLowat(unsentTarget(*p));
  Room room;
  room.bytes = size_t(std::max<int64_t>(0, int64_t(lowat_) - int64_t(p->unsentBytes)));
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
  return {size_t(kMinUnsent), false};
#endif
}

}  // namespace quarvel
