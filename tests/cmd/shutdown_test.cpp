#include "cmd/shutdown.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "cmd/inspection.h"
#include "cmd/restart.h"
#include "cmd/stop.h"
#include "fake_api.h"
#include "state/app.h"
#include "support/process.h"
#include "tunnel/link_fixture.h"
#include "update/startup.h"
#include "ui/terminal.h"
#include "update/update_support.h"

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
  app.link.ssh = ssh;
  auto t = app.newTunnel();
  t->sessionID = 9;
  app.tunnels.push_back(t);

  Terminal term;
  testing::internal::CaptureStdout();
  shutdown(app, term);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(app.quit.isSet());
  EXPECT_EQ(ssh->closes, 1);
  EXPECT_EQ(ssh->requestsBeforeClose, 0u);
  EXPECT_TRUE(ssh->waitedAfterClose);
  EXPECT_EQ(ssh->requestsBeforeWait, 0u);
  EXPECT_EQ(app.link.ssh, ssh);  // closed, not cleared
  EXPECT_EQ(fake.requests("DELETE", "/api/agent/sessions/9").size(), 1u);
  EXPECT_EQ(out, "\033[?25h\033[0m\033[2J\033[H" "quarvel stopped\n");
}

TEST(Shutdown, WithoutLinkOrSessionsStillStops) {
  devservice::FakeApi fake;
  App app(Config{fake.baseUrl(), "", "", "tok"});
  app.tunnels.push_back(app.newTunnel());
  Terminal term;
  testing::internal::CaptureStdout();
  shutdown(app, term);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[?25h\033[0m\033[2J\033[H" "quarvel stopped\n");
  EXPECT_TRUE(fake.requests().empty());
}

// Ends the run as a Ctrl+U does when the release cannot run on this machine: the restart
// goes as far as the failed exec, and the process stays.
void updateThatCannotRestart(App& app, devservice::FakeApi& fake) {
  testsupport::TempDir bin;
  startup() = {};
  startup().exe = bin.file("quarvel");
  startup().argv = {startup().exe};
  testsupport::writeFile(startup().exe, "old agent");
  updatetest::serveRelease(fake, updatetest::kUnrunnableAsset,
                           updatetest::checksumsFor(updatetest::kUnrunnableAsset));
  {
    MutexLock lock(app.mu);
    app.update.latestVersion = updatetest::kNextVersion;
  }
  std::thread([&app] {
    Terminal term;
    auto inspection = Inspection::open(app).value();
    updateAndRestart(app, term, *inspection);
  }).join();  // the restart changes its thread's signal mask
  startup() = {};
  MutexLock lock(app.mu);
  EXPECT_EQ(app.update.updateNote.rfind("updated, but restart failed", 0), 0u) << app.update.updateNote;
}

// A connection still open when the agent stops, or restarts after an update, has its bytes
// in the last heartbeat.
TEST(EndOfRun, BytesOfOpenConnectionsReachTheLastHeartbeat) {
  const std::pair<const char*, std::function<void(App&, devservice::FakeApi&)>> ends[] = {
      {"stop",
       [](App& app, devservice::FakeApi&) {
         Terminal term;
         shutdown(app, term);
       }},
      {"update restart", updateThatCannotRestart},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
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
    end(f.app, fake);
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
}

// Runs fn on a thread of its own that is left behind if it never returns, so a broken stop
// path fails the test in seconds instead of hanging it.
std::future<void> onOwnThread(std::function<void()> fn) {
  std::packaged_task<void()> task(std::move(fn));
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();
  return done;
}

bool returnsSoon(std::future<void>& f) { return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }

TEST(StopPath, FirstOfManyConcurrentStopsReleasesTheWaiter) {
  auto path = std::make_shared<StopPath>();  // outlives the test if a thread is left behind
  auto waiter = onOwnThread([path] { path->wait(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "wait() returned before any stop()";
  std::vector<std::future<void>> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.push_back(onOwnThread([path] { path->stop(); }));
  for (auto& s : stoppers) ASSERT_TRUE(returnsSoon(s)) << "stop() did not return";
  ASSERT_TRUE(returnsSoon(waiter)) << "stop() did not release the waiter";
  // Later calls do nothing, and waiting after the fact returns at once.
  auto later = onOwnThread([path] {
    path->stop();
    path->wait();
  });
  EXPECT_TRUE(returnsSoon(later)) << "a later stop() or wait() blocked";
}

}  // namespace
}  // namespace quarvel
