/*
 * Frames pass through a bottleneck that serializes them one after another at the set rate and then
 * wait out the propagation delay. offer drops a frame or computes its arrival time and appends it;
 * arrival times never decrease, so the deque stays in order and pop removes the oldest. heldBytes_
 * rises in offer and falls in pop and cut.
 */
#include "delay_line.h"

#include <algorithm>

namespace linklab {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;

int64_t serializationNs(size_t wireBytes, int64_t rateBitsPerSec) {
  // Uses 128-bit arithmetic so bytes * 8 * 1e9 cannot overflow; e.g. 1500 bytes at 12 Mbit/s take
  // 1000000 ns.
  return static_cast<int64_t>(static_cast<__int128>(wireBytes) * 8 * kNsPerSec / rateBitsPerSec);
}

}  // namespace

size_t DelayLine::backlogAt(int64_t nowNs) const {
  if (s_.rateBitsPerSec <= 0 || linkFreeNs_ <= nowNs) return 0;
  // Send time still owed, converted back to bytes; e.g. 1 ms left at 12 Mbit/s is 1500 bytes.
  return static_cast<size_t>(static_cast<__int128>(linkFreeNs_ - nowNs) * s_.rateBitsPerSec / 8 / kNsPerSec);
}

bool DelayLine::offer(int64_t nowNs, std::string_view frame, size_t wireBytes) {
  stats_.framesIn++;
  stats_.bytesIn += frame.size();
  if (cut_) {
    stats_.droppedCut++;
    return false;
  }
  // The hold limit counts frame bytes, while the bottleneck's buffer counts wire bytes.
  if (heldBytes_ + frame.size() > s_.holdBytes) {
    stats_.droppedFull++;
    return false;
  }
  int64_t departNs = nowNs;
  if (s_.rateBitsPerSec > 0) {
    // An idle bottleneck always takes a frame; a busy one only while its buffer has room.
    size_t backlog = backlogAt(nowNs);
    if (backlog > 0 && backlog + wireBytes > s_.queueBytes) {
      stats_.droppedFull++;
      return false;
    }
    // An idle link starts sending now; a busy one starts when it finishes its backlog.
    linkFreeNs_ = std::max(nowNs, linkFreeNs_) + serializationNs(wireBytes, s_.rateBitsPerSec);
    departNs = linkFreeNs_;
  }
  frames_.push_back(Frame{departNs + s_.delayNs, std::string(frame)});
  heldBytes_ += frame.size();
  stats_.peakHeldBytes = std::max(stats_.peakHeldBytes, heldBytes_);
  return true;
}

void DelayLine::pop() {
  stats_.framesOut++;
  stats_.bytesOut += frames_.front().bytes.size();
  heldBytes_ -= frames_.front().bytes.size();
  frames_.pop_front();
}

void DelayLine::cut() {
  cut_ = true;
  stats_.droppedCut += frames_.size();
  frames_.clear();
  heldBytes_ = 0;
  // A restored line starts with an idle bottleneck.
  linkFreeNs_ = 0;
}

}  // namespace linklab
