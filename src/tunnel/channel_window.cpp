#include "tunnel/channel_window.h"

#include <algorithm>

namespace quarvel {

size_t ChannelWindow::due(SteadyTime now, std::chrono::microseconds rtt, ByteBudget& budget) {
  bool grew = false;
  if (roundStart_ == SteadyTime{}) roundStart_ = now;
  auto elapsed = now - roundStart_;
  if (rtt.count() > 0 && elapsed >= rtt) {
    // Bytes per round trip, also when the last look was many round trips ago.
    double perRtt = double(inRound_) * std::chrono::duration<double>(rtt).count() /
                    std::chrono::duration<double>(elapsed).count();
    // Twice what the gateway sent in a round trip, as TCP sizes its own receive window: more
    // would only let the gateway read ahead of what the path carries.
    if (2 * perRtt > double(size_) && size_ < kMax) {
      size_t next = std::min(kMax, size_t(2 * perRtt));
      if (budget.take(next - size_)) {
        size_ = next;
        grew = true;
      }
    }
    inRound_ = 0;
    roundStart_ = now;
  }
  if (granted_ && !grew && sinceGrant_ < kStep) return 0;
  granted_ = true;
  sinceGrant_ = 0;
  return size_;
}

}  // namespace quarvel
