#include "delay_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linklab {
namespace {

constexpr int64_t kMs = 1'000'000;

// Everything due by `now`, as (due time, first byte) pairs, in the order the line gives it.
std::vector<std::pair<int64_t, char>> drain(DelayLine& line, int64_t now) {
  std::vector<std::pair<int64_t, char>> out;
  while (!line.empty() && line.nextDue() <= now) {
    out.emplace_back(line.nextDue(), line.front()[0]);
    line.pop();
  }
  return out;
}

TEST(DelayLine, HoldsEachFrameForTheDelayAndKeepsTheOrder) {
  DelayLine line({.delayNs = 20 * kMs});
  ASSERT_TRUE(line.offer(0, "a", 1));
  ASSERT_TRUE(line.offer(5 * kMs, "b", 1));
  EXPECT_TRUE(drain(line, 19 * kMs).empty());
  auto out = drain(line, 100 * kMs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::make_pair(20 * kMs, 'a'));
  EXPECT_EQ(out[1], std::make_pair(25 * kMs, 'b'));
}

// At 8 Mbit/s one 1000-byte packet takes 1 ms on the wire: a burst leaves one per
// millisecond, each followed by the propagation delay.
TEST(DelayLine, ABurstLeavesAtTheBottleneckRateThenTravelsTheDelay) {
  DelayLine line({.delayNs = 10 * kMs, .rateBitsPerSec = 8'000'000, .queueBytes = 100'000});
  for (char c : std::string("abc")) ASSERT_TRUE(line.offer(0, std::string(1000, c), 1000));
  auto out = drain(line, 1000 * kMs);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], std::make_pair(11 * kMs, 'a'));
  EXPECT_EQ(out[1], std::make_pair(12 * kMs, 'b'));
  EXPECT_EQ(out[2], std::make_pair(13 * kMs, 'c'));
  // Once the bottleneck has been idle, a frame waits only for its own sending time.
  ASSERT_TRUE(line.offer(500 * kMs, "d", 1000));
  EXPECT_EQ(line.nextDue(), 511 * kMs);
}

// The wire size counts, not the bytes handed over: an offload frame stands for several packets.
TEST(DelayLine, SendingTimeFollowsTheWireSize) {
  DelayLine line({.rateBitsPerSec = 8'000'000, .queueBytes = 100'000});
  ASSERT_TRUE(line.offer(0, "x", 3000));
  EXPECT_EQ(line.nextDue(), 3 * kMs);
}

// A full buffer drops what arrives (tail drop) and takes frames again as it empties.
TEST(DelayLine, AFullBufferDropsNewFramesUntilItHasRoomAgain) {
  DelayLine line({.rateBitsPerSec = 8'000'000, .queueBytes = 3000});
  EXPECT_TRUE(line.offer(0, "a", 1000));
  EXPECT_TRUE(line.offer(0, "b", 1000));
  EXPECT_TRUE(line.offer(0, "c", 1000));   // 3000 not yet sent: full
  EXPECT_FALSE(line.offer(0, "d", 1000));
  EXPECT_EQ(line.stats().droppedFull, 1u);
  EXPECT_TRUE(line.offer(2 * kMs, "e", 1000));  // two have gone out meanwhile
  auto out = drain(line, 1000 * kMs);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3], std::make_pair(4 * kMs, 'e'));
}

TEST(DelayLine, HoldLimitBoundsMemoryWithoutARate) {
  DelayLine line({.delayNs = 50 * kMs, .holdBytes = 10});
  EXPECT_TRUE(line.offer(0, "123456", 6));
  EXPECT_FALSE(line.offer(0, "123456", 6));
  EXPECT_EQ(line.heldBytes(), 6u);
  drain(line, 50 * kMs);
  EXPECT_TRUE(line.offer(50 * kMs, "123456", 6));
}

// A cut loses what was in flight and everything sent until the restore; then frames flow
// again, without a backlog left from before the cut.
TEST(DelayLine, ACutLineLosesEverythingUntilRestored) {
  DelayLine line({.delayNs = 10 * kMs, .rateBitsPerSec = 8'000'000, .queueBytes = 100'000});
  ASSERT_TRUE(line.offer(0, std::string(1000, 'a'), 1000));
  ASSERT_TRUE(line.offer(0, std::string(1000, 'b'), 1000));
  line.cut();
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(line.heldBytes(), 0u);
  EXPECT_FALSE(line.offer(1 * kMs, "c", 1));
  line.restore();
  ASSERT_TRUE(line.offer(1 * kMs, std::string(1000, 'd'), 1000));
  auto out = drain(line, 1000 * kMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], std::make_pair(12 * kMs, 'd'));
  EXPECT_EQ(line.stats().droppedCut, 3u);
}

}  // namespace
}  // namespace linklab
