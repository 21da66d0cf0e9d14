#include "cmd/inspection.h"
#include "cmd/restart.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "fake_api.h"
#include "state/app.h"
#include "state/palette.h"
#include "support/process.h"
#include "update/startup.h"
#include "ui/terminal.h"
#include "update/update_support.h"

namespace quarvel {
namespace {

using updatetest::kNextVersion;

// The new executable is in place but cannot run here: the agent stays stopped in place with
// its sessions closed, and says so on the terminal, where the dashboard no longer draws.
TEST(UpdateRestart, FailedRestartStopsInPlaceAndSaysSo) {
  devservice::FakeApi api;
  testsupport::TempDir dir;
  std::string exe = dir.file("quarvel");
  testsupport::writeFile(exe, "old agent");
  startup() = {};
  startup().exe = exe;
  startup().argv = {exe, "http", "3000"};
  App app(Config{api.baseUrl(), "", "", "tok"});
  {
    MutexLock lock(app.mu);
    app.update.latestVersion = kNextVersion;
  }
  updatetest::serveRelease(api, updatetest::kUnrunnableAsset, updatetest::checksumsFor(updatetest::kUnrunnableAsset));
  auto t = app.newTunnel();
  t->sessionID = 5;
  app.tunnels.push_back(t);

  // On a thread of its own: the restart changes the signal mask of the thread it runs on.
  sigset_t mask;
  testing::internal::CaptureStdout();
  std::thread([&] {
    Terminal term;
    auto inspection = Inspection::open(app).value();
    updateAndRestart(app, term, *inspection);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  }).join();
  std::string out = testing::internal::GetCapturedStdout();
  startup() = {};

  const std::string note = "updated, but restart failed — run quarvel again: exec " + exe + ": Exec format error";
  {
    MutexLock lock(app.mu);
    EXPECT_FALSE(app.update.updating);
    EXPECT_EQ(app.update.updateNote, note);
  }
  EXPECT_EQ(out, "\033[?25h\033[0m\033[2J\033[H" "quarvel updated to " + kNextVersion + " — restarting…\n" +
                     color::error + note + color::reset + "\n");
  EXPECT_TRUE(app.quit.isSet());
  EXPECT_EQ(api.requests("DELETE", "/api/agent/sessions/5").size(), 1u);
  EXPECT_EQ(testsupport::readFile(exe), updatetest::kUnrunnableAsset);
  // A later Ctrl+C, now SIGINT, goes to the signal watcher and not to this thread.
  EXPECT_TRUE(sigismember(&mask, SIGINT));
  EXPECT_TRUE(sigismember(&mask, SIGTERM));
}

}  // namespace
}  // namespace quarvel
