#include <algorithm>

#include "tunnel/sniffer.h"

namespace quarvel {

bool PendingQueue::offer(pendingReq r) {
  if (count_ == kCapacity) return false;
  if (count_ == slots_.size()) {
    // Every slot is taken: straighten the ring so the new slot can go at the end.
    std::rotate(slots_.begin(), slots_.begin() + head_, slots_.end());
    head_ = 0;
    slots_.push_back(std::move(r));
  } else {
    slots_[(head_ + count_) % slots_.size()] = std::move(r);
  }
  ++count_;
  return true;
}

bool PendingQueue::take(pendingReq& out) {
  if (count_ == 0) return false;
  out = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return true;
}

}  // namespace quarvel
