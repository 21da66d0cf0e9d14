#include "link/change_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/netns.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using quarvel::LinkChange;

// Collects the watcher's reports.
class Reports {
 public:
  void add(LinkChange c) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(c);
    cv_.notify_all();
  }
  // Waits until there are `n` reports or the time is up; returns how many there are.
  size_t waitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    return seen_.size();
  }
  std::vector<LinkChange> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LinkChange> seen_;
};

void sh(const std::string& script) {
  auto r = testsupport::runShell(script);
  ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

// Each kind of change is reported once, as a network change, and a burst of them (an
// interface with several addresses and routes) only once after it settles. Nothing at all is
// reported while nothing changes.
TEST(ChangeWatcher, ReportsAddressAndRouteChangesOncePerBurst) {
  std::string why;
  bool ran = testsupport::inNewNetns(
      [] {
        sh("ip link set lo up");
        Reports reports;
        quarvel::ChangeWatcher watcher([&](LinkChange c) { reports.add(c); });
        ASSERT_TRUE(watcher.start().ok());
        EXPECT_EQ(reports.waitFor(1, 500ms), 0u) << "a report while nothing changed";

        const char* steps[] = {
            "ip addr add 10.213.7.2/32 dev lo",            // RTM_NEWADDR
            "ip route add 10.214.0.0/16 dev lo",           // RTM_NEWROUTE
            "ip addr del 10.213.7.2/32 dev lo",            // RTM_DELADDR
            "for i in 1 2 3 4 5 6 7 8; do ip addr add 10.215.0.$i/24 dev lo; done",  // a burst
        };
        size_t expected = 0;
        for (const char* step : steps) {
          sh(step);
          ++expected;
          EXPECT_EQ(reports.waitFor(expected, 3s), expected) << step;
          // A burst is over once nothing has come for the settle time; nothing more follows.
          EXPECT_EQ(reports.waitFor(expected + 1, 2 * quarvel::kChangeSettle + 200ms), expected) << step;
        }
        for (const auto& c : reports.all()) {
          EXPECT_TRUE(c.network);
          EXPECT_FALSE(c.clock);
        }
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
}

// A change that keeps coming is still reported within the hold time, not only once it stops.
TEST(ChangeWatcher, AnEndlessBurstIsReportedWithinTheHoldTime) {
  std::string why;
  bool ran = testsupport::inNewNetns(
      [] {
        sh("ip link set lo up");
        Reports reports;
        quarvel::ChangeWatcher watcher([&](LinkChange c) { reports.add(c); });
        ASSERT_TRUE(watcher.start().ok());
        auto endAt = std::chrono::steady_clock::now() + quarvel::kChangeMaxHold + 1s;
        std::thread churn([&] {
          for (int i = 1; std::chrono::steady_clock::now() < endAt; ++i) {
            testsupport::runShell("ip addr add 10.216.0." + std::to_string(i % 250 + 1) + "/32 dev lo");
            std::this_thread::sleep_for(50ms);
          }
        });
        EXPECT_GE(reports.waitFor(1, quarvel::kChangeMaxHold + 500ms), 1u);
        churn.join();
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
