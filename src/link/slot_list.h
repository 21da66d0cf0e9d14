#pragma once
// An unordered list of objects that each keep their place in it in a member of their own, so
// that one leaves in constant time: the last one moves into its place.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvel {

template <class T, size_t T::*Slot>
class SlotList {
 public:
  static constexpr size_t kNone = SIZE_MAX;  // the slot of an object not in the list

  static bool holds(const T& t) { return t.*Slot != kNone; }
  // An object already in the list keeps its place.
  void add(T& t) {
    if (holds(t)) return;
    t.*Slot = items_.size();
    items_.push_back(&t);
  }
  void remove(T& t) {
    if (!holds(t)) return;
    T* last = items_.back();
    items_[t.*Slot] = last;
    last->*Slot = t.*Slot;
    items_.pop_back();
    t.*Slot = kNone;
  }
  void clear() {
    for (T* t : items_) t->*Slot = kNone;
    items_.clear();
  }
  // Adding or removing while iterating invalidates the iterators.
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T*> items_;
};

}  // namespace quarvel
