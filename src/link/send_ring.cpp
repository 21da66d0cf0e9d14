#include "link/send_ring.h"

#include <algorithm>

namespace quarvel {

void SendRing::add(ChannelRelay& r) {
  if (r.inRing_) return;
  r.inRing_ = true;
  ring_.push_back(&r);
}

void SendRing::remove(ChannelRelay& r) {
  if (!r.inRing_) return;
  r.inRing_ = false;
  std::erase(ring_, &r);
}

size_t SendRing::serve(size_t room, size_t quantum, const std::function<void(ChannelRelay&)>& served) {
  size_t moved = 0;
  size_t idle = 0;  // turns in a row that moved nothing: a whole pass of them ends the round
  // Every relay in the ring gets at most one turn per pass over it before any gets a second.
  while (room > 0 && !ring_.empty() && idle <= ring_.size()) {
    ChannelRelay& r = *ring_.front();
    ring_.pop_front();
    if (!r.wantsTurn()) {
      r.inRing_ = false;
      continue;
    }
    // Alone in the ring, a relay keeps no one waiting: it takes the whole room in one turn, and
    // the costs of a turn (a local read, a channel write, libssh's flush) are paid once.
    size_t n = r.sendTurn(ring_.empty() ? room : std::min(room, quantum));
    moved += n;
    room -= std::min(room, n);
    idle = n == 0 ? idle + 1 : 0;
    if (r.wantsTurn()) {
      ring_.push_back(&r);
    } else {
      r.inRing_ = false;
    }
    served(r);
  }
  return moved;
}

}  // namespace quarvel
