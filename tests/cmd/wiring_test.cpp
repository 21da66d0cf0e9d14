#include "cmd/wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "state/app.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The supervisor's back-off pause, as the run sequence wires it, lasts its seconds unless the
// agent stops meanwhile: then it ends at once instead of holding the supervisor for up to 16 s.
TEST(LinkWiring, BackOffPauseEndsWhenTheAgentStops) {
  App app;
  LinkDeps deps = linkDeps(app);

  auto start = std::chrono::steady_clock::now();
  deps.sleep(1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  std::future<void> pause = std::async(std::launch::async, [&] { deps.sleep(16); });
  EXPECT_EQ(pause.wait_for(100ms), std::future_status::timeout);
  app.quit.set();
  EXPECT_EQ(pause.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quarvel
