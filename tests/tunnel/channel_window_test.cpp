#include "tunnel/channel_window.h"

#include <gtest/gtest.h>

namespace {

using quarvel::ByteBudget;
using quarvel::ChannelWindow;
using namespace std::chrono_literals;

const auto kRtt = std::chrono::microseconds(100ms);

// Grants are topped up as the local side takes bytes, never ahead of it.
TEST(ChannelWindow, GrantsTheFirstWindowThenTopsUpPerStepTaken) {
  ByteBudget budget(32u << 20);
  ChannelWindow w;
  quarvel::SteadyTime t0{};
  auto t = t0 + 1s;
  EXPECT_EQ(w.due(t, kRtt, budget), ChannelWindow::kFirst);
  w.taken(ChannelWindow::kStep - 1);
  EXPECT_EQ(w.due(t, kRtt, budget), 0u);
  w.taken(1);
  EXPECT_EQ(w.due(t, kRtt, budget), ChannelWindow::kFirst);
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
    w.due(t, kRtt, budget);
    for (int i = 0; i < c.steps; ++i) {
      t += c.step;
      w.taken(c.perStep ? c.perStep : w.size());
      w.due(t, kRtt, budget);
    }
    EXPECT_EQ(w.size(), c.expected);
    EXPECT_EQ(budget.left(), c.budget - w.extra());
  }
}

}  // namespace
