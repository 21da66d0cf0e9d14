// The real binary in mode "single" against the fake control API: sessions, heartbeats and
// the stop path driven by signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_api.h"
#include "support/process.h"

namespace {

using devservice::FakeApi;
using devservice::json;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::TempDir;

// Each test gets its own fake control API and temporary home directory, so scripted answers and
// recorded requests never carry over between tests.
class AgentRun : public ::testing::Test {
 protected:
  // Scripts the normal path: creating a session returns id 31 with a one-second heartbeat
  // interval, heartbeats answer 200 and deleting the session answers 204; a test may replace any
  // of these routes afterwards.
  AgentRun() {
    fake.on("POST", "/api/agent/sessions",
            json(201, R"({"session_id":31,"endpoint":{"url":"https://web.example"},"remote_port":40031,)"
                      R"("heartbeat_interval":1})"));
    fake.on("POST", "/api/agent/sessions/31/heartbeat", json(200, "{}"));
    fake.on("DELETE", "/api/agent/sessions/31", json(204, ""));
  }

  // Starts the binary for local port 3000 with a fresh home, the fake API as base URL and a dummy
  // token; the SSH host points at port 1 on loopback rather than at a real server, so the test
  // looks only at control API traffic.
  std::unique_ptr<Child> startAgent() {
    return std::make_unique<Child>(std::vector<std::string>{QUARVEL_BIN, "http", "3000"},
                                   std::map<std::string, std::string>{{"HOME", home.path()},
                                                                      {"QUARVEL_API", fake.baseUrl()},
                                                                      {"QUARVEL_AUTHTOKEN", "x"},
                                                                      {"QUARVEL_SSH_HOST", "127.0.0.1:1"}});
  }

  FakeApi fake;
  TempDir home;
};

TEST_F(AgentRun, HeartbeatsOnTheGivenIntervalAndStopsCleanlyOnEitherSignal) {
  // The same stop scenario runs once per signal; the recorded requests are cleared first so the
  // counts below belong to the current round only.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fake.clearRequests();
    auto agent = startAgent();
    // Two heartbeats at a one-second interval show the agent repeats them instead of sending one.
    ASSERT_TRUE(fake.waitFor("POST", "/api/agent/sessions/31/heartbeat", 2, 10s)) << agent->out();
    auto beats = fake.requests("POST", "/api/agent/sessions/31/heartbeat");
    EXPECT_EQ(beats[0].body, "");  // nothing was relayed

    agent->signal(sig);
    auto status = agent->wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(fake.requests("DELETE", "/api/agent/sessions/31").size(), 1u);
    // A clean stop means exit status 0, exactly one session delete and the closing message written
    // right after the escape sequence that clears the screen and moves the cursor home.
    EXPECT_NE(agent->out().find("\033[2J\033[Hquarvel stopped\n"), std::string::npos) << agent->out();
  }
}

TEST_F(AgentRun, SecondSignalDuringSlowShutdownChangesNothing) {
  devservice::Answer slow = json(204, "");
  // Delaying the delete answer by 1.5 s keeps shutdown in progress long enough for the later
  // signals to arrive during it.
  slow.delay = 1500ms;
  fake.on("DELETE", "/api/agent/sessions/31", slow);
  auto agent = startAgent();
  ASSERT_TRUE(fake.waitFor("POST", "/api/agent/sessions/31/heartbeat", 1, 10s)) << agent->out();

  agent->signal(SIGTERM);
  ASSERT_TRUE(fake.waitFor("DELETE", "/api/agent/sessions/31", 1, 10s));
  // These signals arrive after the delete was sent; they must not cause a second delete, a
  // different exit status or a lost closing message.
  agent->signal(SIGTERM);
  agent->signal(SIGINT);
  auto status = agent->wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent->out().find("quarvel stopped\n"), std::string::npos);
  EXPECT_EQ(fake.requests("DELETE", "/api/agent/sessions/31").size(), 1u);
}

TEST_F(AgentRun, NoSessionReportsTheReasonAndExitsWithOne) {
  // The refusal message embeds a clear-screen escape, so the output check below can see whether
  // service text reaches the terminal unescaped.
  fake.on("POST", "/api/agent/sessions", json(403, R"({"message":"plan limit\u001b[2J reached"})"));
  auto agent = startAgent();
  auto status = agent->wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(agent->out().find("\033[38;5;203mCould not start any tunnel:\033[0m plan limit"), std::string::npos)
      << agent->out();
  EXPECT_EQ(agent->out().find("\033[2J"), std::string::npos);  // control bytes from the service are escaped
  EXPECT_TRUE(fake.requests("DELETE", "/api/agent/sessions/31").empty());
}

}  // namespace
