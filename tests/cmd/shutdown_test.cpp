#include "cmd/shutdown.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cmd/stop.h"
#include "fake_api.h"
#include "state/app.h"
#include "tunnel/link_fixture.h"

namespace quarvel {
namespace {

// Records how many control-API requests had been made when the connection was closed and
// when its end was awaited.
class RecordingSsh : public SshClient {
 public:
  explicit RecordingSsh(const devservice::FakeApi& fake) : fake_(fake) {}
  void close() override {
    closes++;
    requestsBeforeClose = fake_.requests().size();
  }
  bool waitEnded(std::chrono::milliseconds) override {
    waitedAfterClose = closes == 1;
    requestsBeforeWait = fake_.requests().size();
    return true;
  }
  int closes = 0;
  size_t requestsBeforeClose = 0;
  bool waitedAfterClose = false;
  size_t requestsBeforeWait = 0;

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
  EXPECT_TRUE(ssh->waitedAfterClose);
  EXPECT_EQ(ssh->requestsBeforeWait, 0u);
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

// A connection still open when the agent stops has its bytes in the last heartbeat.
TEST(Shutdown, BytesOfOpenConnectionsReachTheLastHeartbeat) {
  devservice::FakeApi fake;
  fake.on("POST", "/api/agent/sessions/1/heartbeat", devservice::json(200, "{}"));
  linktest::LinkFixture f;
  f.app.cfg.api = fake.baseUrl();
  linktest::LocalService echo(linktest::LocalService::Mode::Echo);
  auto t = f.addTunnel("127.0.0.1", echo.port());
  ASSERT_TRUE(f.startListening({t.get()})) << f.note();

  int fd = linktest::connectTo(t->remotePort);
  ASSERT_GE(fd, 0);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string ping = "ping";
  ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), ssize_t(ping.size()));
  char back[4];
  ASSERT_EQ(::recv(fd, back, sizeof back, MSG_WAITALL), ssize_t(sizeof back));

  testing::internal::CaptureStdout();
  shutdown(f.app);
  testing::internal::GetCapturedStdout();
  ::close(fd);
  f.stopLink();

  auto beats = fake.requests("POST", "/api/agent/sessions/1/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  auto usage = nlohmann::json::parse(beats[0].body);
  EXPECT_EQ(usage["bytes_in"], 4);
  EXPECT_EQ(usage["bytes_out"], 4);
  EXPECT_EQ(usage["requests"], 1);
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
