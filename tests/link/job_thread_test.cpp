#include "link/job_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

// Blocking work leaves the caller at once, runs in the order given, and the destructor waits
// for the job under way, so nothing it touches is gone while it runs.
TEST(JobThread, RunsJobsInOrderOffTheCallersThreadAndWaitsForTheOneUnderWay) {
  std::vector<int> order;
  std::thread::id caller = std::this_thread::get_id(), ranOn;
  std::promise<void> release, start;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> started = start.get_future();
  std::atomic<bool> sawRelease{false}, firstDone{false};
  {
    JobThread jobs;
    jobs.run([&] {
      ranOn = std::this_thread::get_id();
      start.set_value();
      // Set only after run() has returned: a run() that waited for its job never gets here.
      sawRelease = released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      order.push_back(1);
      firstDone = true;
    });
    jobs.run([&] { order.push_back(2); });
    // The first job is under way when the scope ends (a job not yet begun may be dropped).
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    release.set_value();
  }
  EXPECT_TRUE(sawRelease.load());
  EXPECT_TRUE(firstDone.load());
  EXPECT_NE(ranOn, caller);
  // The second job may be dropped when the destructor comes first; it never runs before the
  // first.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), 1);
}

}  // namespace
}  // namespace quarvel
