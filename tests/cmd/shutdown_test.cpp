#include "cmd/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cmd/stop.h"
#include "fake_api.h"
#include "state/app.h"

namespace quarvel {
namespace {

// Records how many control-API requests had been made when the connection was closed.
class RecordingSsh : public SshClient {
 public:
  explicit RecordingSsh(const devservice::FakeApi& fake) : fake_(fake) {}
  void close() override {
    closes++;
    requestsBeforeClose = fake_.requests().size();
  }
  int closes = 0;
  size_t requestsBeforeClose = 0;

 private:
  const devservice::FakeApi& fake_;
};

TEST(Shutdown, ClosesLinkThenSessionsThenClearsScreen) {
  devservice::FakeApi fake;
  App app(Config{fake.baseUrl(), "", "", "tok"});
  auto ssh = std::make_shared<RecordingSsh>(fake);
  app.ssh = ssh;
  auto t = std::make_shared<Tunnel>();
  t->sessionID = 9;
  app.tunnels.push_back(t);

  testing::internal::CaptureStdout();
  shutdown(app);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(app.quit.load());
  EXPECT_EQ(ssh->closes, 1);
  EXPECT_EQ(ssh->requestsBeforeClose, 0u);
  EXPECT_EQ(app.ssh, ssh);  // closed, not cleared
  EXPECT_EQ(fake.requests("DELETE", "/api/agent/sessions/9").size(), 1u);
  EXPECT_EQ(out, "\033[?25h\033[0m\033[2J\033[H" "quarvel stopped\n");
}

TEST(Shutdown, WithoutLinkOrSessionsStillStops) {
  devservice::FakeApi fake;
  App app(Config{fake.baseUrl(), "", "", "tok"});
  app.tunnels.push_back(std::make_shared<Tunnel>());
  testing::internal::CaptureStdout();
  shutdown(app);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[?25h\033[0m\033[2J\033[H" "quarvel stopped\n");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(StopPath, FirstOfManyConcurrentStopsReleasesTheWaiter) {
  StopPath path;
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    path.wait();
    released = true;
  });
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.emplace_back([&] { path.stop(); });
  for (auto& s : stoppers) s.join();
  waiter.join();
  EXPECT_TRUE(released.load());
  path.stop();  // later calls do nothing
  path.wait();  // and waiting after the fact returns at once
}

}  // namespace
}  // namespace quarvel
