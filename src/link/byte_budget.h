#pragma once
// A count of bytes shared by the relays of one connection: what they may hold beyond their
// first channel window. A relay whose local service reads slowly holds at most that first
// window (as with any SSH client) and whatever share of this budget it took.
#include <cstddef>

namespace quarvel {

class ByteBudget {
 public:
  explicit ByteBudget(size_t total) : left_(total) {}
  // All of n or nothing.
  bool take(size_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  void give(size_t n) { left_ += n; }
  size_t left() const { return left_; }

 private:
  size_t left_;
};

}  // namespace quarvel
