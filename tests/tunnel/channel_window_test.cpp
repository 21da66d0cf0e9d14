#include "tunnel/channel_window.h"

#include <gtest/gtest.h>

namespace {

using quarvel::ByteBudget;
using quarvel::ChannelWindow;
using namespace std::chrono_literals;

const auto kRtt = std::chrono::microseconds(100ms);

// A look at time t, and the grant that is due then going out: what a relay does each time it
// is touched while the local side keeps up.
size_t lookAndGrant(ChannelWindow& w, quarvel::SteadyTime t, ByteBudget& budget) {
  w.look(t, kRtt, budget);
  size_t size = w.due();
  if (size > 0) w.granted();
  return size;
}

// Grants are topped up as the local side takes bytes, never ahead of it. The first goes at
// once: libssh confirms an accepted channel with a window of only 32,000 bytes, so an upload
// would otherwise wait a round trip for libssh's own update.
TEST(ChannelWindow, GrantsTheFirstWindowThenTopsUpPerStepTaken) {
  ByteBudget budget(32u << 20);
  ChannelWindow w;
  quarvel::SteadyTime t0{};
  auto t = t0 + 1s;
  EXPECT_EQ(lookAndGrant(w, t, budget), ChannelWindow::kFirst);
  w.taken(ChannelWindow::kStep - 1);
  EXPECT_EQ(lookAndGrant(w, t, budget), 0u);
  w.taken(1);
  EXPECT_EQ(lookAndGrant(w, t, budget), ChannelWindow::kFirst);
}

// The window grows to twice a round trip's bytes only while the gateway fills more than half
// of it within one, up to the most any window may be, and only out of the shared budget.
TEST(ChannelWindow, GrowsOnlyWhileTheSenderFillsItWithinARoundTrip) {
  struct Case {
    const char* name;
    size_t perStep;   // bytes taken between looks, one look per step; 0: the whole window
    int steps;
    std::chrono::microseconds step;
    size_t budget;
    size_t expected;  // window size at the end
  };
  const size_t first = ChannelWindow::kFirst;
  const Case cases[] = {
      {"fills it every round trip", 0, 10, kRtt, 32u << 20, ChannelWindow::kMax},
      {"fills 2 MiB per round trip", first, 10, kRtt, 32u << 20, 2 * first},
      {"fills a quarter per round trip", first / 4, 20, kRtt, 32u << 20, first},
      {"a round trip's worth, taken over ten", first, 10, kRtt * 10, 32u << 20, first},
      {"fills 3/4 of it per round trip", first * 3 / 4, 10, kRtt, 32u << 20, 2 * (first * 3 / 4)},
      {"budget for one doubling", 0, 10, kRtt, first, 2 * first},
      {"no budget", 0, 10, kRtt, 0, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget budget(c.budget);
    ChannelWindow w;
    auto t = quarvel::SteadyTime{} + 1s;
    lookAndGrant(w, t, budget);
    for (int i = 0; i < c.steps; ++i) {
      t += c.step;
      w.taken(c.perStep ? c.perStep : w.size());
      lookAndGrant(w, t, budget);
    }
    EXPECT_EQ(w.size(), c.expected);
    EXPECT_EQ(budget.left(), c.budget - w.extra());
  }
}

// A window grown by a fast upload halves every few quiet round trips, down to the first one,
// and hands the budget back; but never below what the last grant still lets the gateway send,
// so the budget keeps bounding what all relays may hold.
TEST(ChannelWindow, ShrinksWhenQuietAndGivesBackOnlyWhatTheGatewayCannotSend) {
  ByteBudget budget(32u << 20);
  ChannelWindow w;
  auto t = quarvel::SteadyTime{} + 1s;
  lookAndGrant(w, t, budget);
  for (int i = 0; i < 10; ++i) {  // fills it every round trip: grows to the most
    t += kRtt;
    w.taken(w.size());
    lookAndGrant(w, t, budget);
  }
  ASSERT_EQ(w.size(), ChannelWindow::kMax);
  ASSERT_EQ(budget.left(), (32u << 20) - (ChannelWindow::kMax - ChannelWindow::kFirst));
  // The client pauses right after the last grant of 16 MiB: the gateway may still send all of
  // it, so the window shrinks but the budget stays taken.
  EXPECT_LT(w.nextLook(), quarvel::SteadyTime::max());
  t = w.nextLook();
  w.look(t, kRtt, budget);
  EXPECT_EQ(w.size(), ChannelWindow::kMax / 2);
  EXPECT_EQ(w.extra(), ChannelWindow::kMax - ChannelWindow::kFirst);
  // A long idle spell takes it to the first size; no more looks are asked for then.
  t += 100 * kRtt;
  w.look(t, kRtt, budget);
  EXPECT_EQ(w.size(), ChannelWindow::kFirst);
  EXPECT_EQ(w.nextLook(), quarvel::SteadyTime::max());
  EXPECT_EQ(w.extra(), ChannelWindow::kMax - ChannelWindow::kFirst);
  // As the gateway sends what it was granted, the share goes back.
  w.taken(ChannelWindow::kMax - ChannelWindow::kFirst / 2);
  w.look(t + kRtt / 2, kRtt, budget);
  EXPECT_EQ(w.extra(), 0u);
  EXPECT_EQ(budget.left(), 32u << 20);
  EXPECT_EQ(lookAndGrant(w, t + kRtt / 2, budget), ChannelWindow::kFirst);
}

// The gateway's side of a grant as libssh makes it: a window update can only add, so asking
// for less than the gateway may still send changes nothing.
struct GatewayWindow {
  size_t left = 0;
  void grant(size_t n) { left = std::max(left, n); }
  void send(size_t n, ChannelWindow& w) {
    n = std::min(n, left);
    left -= n;
    w.taken(n);
  }
};

// Whatever the gateway may still send beyond the first window must stay charged to the
// budget: a window that shrank while a larger grant was still open is no smaller for the
// gateway.
TEST(ChannelWindow, BudgetCoversWhatTheGatewayMayStillSendAfterAShrink) {
  ByteBudget budget(32u << 20);
  ChannelWindow w;
  GatewayWindow gw;
  auto t = quarvel::SteadyTime{} + 1s;
  auto step = [&] {
    w.look(t, kRtt, budget);
    if (size_t s = w.due()) {
      w.granted();
      gw.grant(s);
    }
  };
  step();
  for (int i = 0; i < 10; ++i) {  // a fast upload: the window grows to the most
    t += kRtt;
    gw.send(gw.left, w);
    step();
  }
  ASSERT_EQ(w.size(), ChannelWindow::kMax);
  // The client pauses; the window shrinks back to the first size.
  while (w.nextLook() != quarvel::SteadyTime::max()) {
    t = w.nextLook();
    step();
  }
  ASSERT_EQ(w.size(), ChannelWindow::kFirst);
  // It sends a little again: one step's worth, and a grant is due.
  t += kRtt;
  gw.send(ChannelWindow::kStep, w);
  step();
  t += kRtt / 2;  // the relay's next look
  step();
  EXPECT_GE(w.extra() + ChannelWindow::kFirst, gw.left) << "the gateway may send more than the budget covers";
  EXPECT_EQ(budget.left(), (32u << 20) - w.extra());
}

// A look at the time the window asked for must move that time on, whatever the round trip
// did meanwhile, or the loop's timer fires every round.
TEST(ChannelWindow, NextLookIsAlwaysAheadOfTheLookItAskedFor) {
  ByteBudget budget(32u << 20);
  ChannelWindow w;
  GatewayWindow gw;
  auto t = quarvel::SteadyTime{} + 1s;
  w.look(t, kRtt, budget);
  gw.grant(w.due());
  w.granted();
  for (int i = 0; i < 6; ++i) {
    t += kRtt;
    gw.send(gw.left, w);
    w.look(t, kRtt, budget);
    if (size_t s = w.due()) {
      w.granted();
      gw.grant(s);
    }
  }
  const std::chrono::microseconds rtts[] = {1us, 50us, 100ms, 10ms, 2s, 400ms, 1ms, 30s, 5ms};
  unsigned seed = 7;
  for (int i = 0; i < 2000 && w.nextLook() != quarvel::SteadyTime::max(); ++i) {
    seed = seed * 1103515245u + 12345u;
    auto rtt = rtts[(seed >> 8) % std::size(rtts)];
    auto at = w.nextLook();
    w.look(at, rtt, budget);
    EXPECT_GT(w.nextLook(), at) << i;
    if ((seed >> 16) % 3 == 0) {
      gw.send(gw.left / 3, w);
      w.look(at, rtt, budget);
    }
  }
}

}  // namespace
