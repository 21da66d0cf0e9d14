#include "tunnel/channel_window.h"

#include <algorithm>

namespace quarvel {

void ChannelWindow::look(SteadyTime now, std::chrono::microseconds rtt, ByteBudget& budget) {
  if (roundStart_ == SteadyTime{}) roundStart_ = now;
  auto elapsed = now - roundStart_;
  // The latest round trip, also for nextLook(): a look it asks for then finds one has passed.
  if (rtt.count() > 0) rtt_ = rtt;
  if (rtt.count() <= 0 || elapsed < rtt) {
    release(budget);
    return;
  }
  // Bytes per round trip, also when the last look was many round trips ago.
  double rounds = std::chrono::duration<double>(elapsed).count() / std::chrono::duration<double>(rtt).count();
  double perRtt = double(inRound_) / rounds;
  inRound_ = 0;
  roundStart_ = now;
  // Twice what the gateway sent in a round trip, as TCP sizes its own receive window: more
  // would only let the gateway read ahead of what the path carries.
  if (2 * perRtt > double(size_)) {
    quiet_ = 0;
    size_t next = std::min(kMax, size_t(2 * perRtt));
    size_t want = next > kFirst ? next - kFirst : 0;
    if (next > size_ && (want <= charged_ || budget.take(want - charged_))) {
      charged_ = std::max(charged_, want);
      size_ = next;
      grew_ = true;
    }
    return;
  }
  if (4 * perRtt >= double(size_)) {
    quiet_ = 0;
  } else {
    quiet_ = int(std::min<double>(kQuietRounds * 4, quiet_ + rounds));
    while (quiet_ >= kQuietRounds && size_ > kFirst) {
      size_ = std::max(kFirst, size_ / 2);
      quiet_ -= kQuietRounds;
    }
  }
  release(budget);
}

void ChannelWindow::release(ByteBudget& budget) {
  size_t need = std::max(size_, outstanding()) - kFirst;
  if (charged_ <= need) return;
  budget.give(charged_ - need);
  charged_ = need;
}

void ChannelWindow::granted() {
  // A grant only ever raises what the gateway may send: after a shrink, what the last one left
  // open may still be more than the new size.
  lastGrant_ = std::max(size_, outstanding());
  granted_ = true;
  grew_ = false;
  sinceGrant_ = 0;
}

SteadyTime ChannelWindow::nextLook() const {
  // Once the window is back to its first size only bytes taken free the rest, and those touch
  // the relay anyway.
  if (size_ <= kFirst || rtt_.count() <= 0) return SteadyTime::max();
  return roundStart_ + kQuietRounds * rtt_;
}

}  // namespace quarvel
