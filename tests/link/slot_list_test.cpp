#include "link/slot_list.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

struct Item {
  size_t slot = SIZE_MAX;
};
using List = quarvel::SlotList<Item, &Item::slot>;

// The list holds exactly `expected`, and every member's slot still leads back to it: a stale
// slot shows only at that member's own removal, which then drops another one.
void expectHolds(const List& list, const std::vector<Item>& items, const std::set<size_t>& expected) {
  std::set<size_t> listed;
  size_t at = 0;
  for (const Item* i : list) {
    ASSERT_EQ(i->slot, at++);
    listed.insert(size_t(i - items.data()));
  }
  EXPECT_EQ(listed, expected);
  for (size_t k = 0; k < items.size(); ++k) EXPECT_EQ(List::holds(items[k]), expected.count(k) == 1) << k;
}

// Removals from the middle, the end and the front, removals of what is not there, adds of what
// is, and adds after removals, in one sequence checked against a plain set.
TEST(SlotList, EveryMemberKeepsItsSlotThroughAddsAndRemovals) {
  std::vector<Item> items(5);
  List list;
  std::set<size_t> expected;
  struct Step {
    bool add;
    size_t which;
  };
  const Step steps[] = {
      {true, 0}, {true, 1}, {true, 2}, {true, 3}, {false, 1},  // middle
      {false, 2},                                              // last
      {false, 0},                                              // first
      {false, 0},                                              // not there
      {true, 3},                                               // there already
      {true, 4}, {true, 1}, {false, 3}, {false, 4}, {false, 1},  // down to empty
      {true, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << (s.add ? "add " : "remove ") << s.which);
    if (s.add) {
      list.add(items[s.which]);
      expected.insert(s.which);
    } else {
      list.remove(items[s.which]);
      expected.erase(s.which);
    }
    expectHolds(list, items, expected);
  }
  list.clear();
  expectHolds(list, items, {});
}

}  // namespace
