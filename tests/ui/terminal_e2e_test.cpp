// The real binary in a real terminal (a private tmux server): the dashboard, the keys and
// raw mode, and the endpoint picker, against the fake control API.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fake_api.h"
#include "state/version.h"
#include "support/process.h"
#include "support/tmux.h"

namespace {

using devservice::FakeApi;
using devservice::json;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::shQuote;
using testsupport::TempDir;
using testsupport::Tmux;

// A local service that accepts connections (the kernel completes them; nobody reads).
struct LocalService {
  // fd is the listening socket, which the destructor closes; port is the loopback port it got,
  // read back in the constructor.
  int fd = -1, port = 0;
  // sin_port stays zero in the value-initialised address, so bind takes any free loopback port and
  // getsockname reports which one. The backlog of 64 lets the kernel complete the agent's connects
  // without anyone calling accept.
  LocalService() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 64);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing the socket frees the port, so a later connect to it is refused;
  // UnreachableLocalServiceShowsNotResponding relies on this.
  ~LocalService() { close(fd); }
};

// Runs the built agent in a tmux pane, with its own HOME and working directory, against a FakeApi.
// Every test gets a 201 for the key upload; subclasses add routes for sessions or endpoints.
class Terminal : public ::testing::Test {
 protected:
  Terminal() { fake.on("POST", "/api/agent/keys", json(201, "{}")); }

  // Runs the agent from a shell in a width x height pane; the shell records the terminal
  // mode before and after it and its exit status.
  std::unique_ptr<Tmux> start(int width, int height, const std::vector<std::string>& args) {
    // Each argument is shell-quoted because the command runs inside a script that the pane's shell
    // interprets.
    std::string cmd = shQuote(QUARVEL_BIN);
    for (const auto& a : args) cmd += " " + shQuote(a);
    // The status is written to status.tmp and then moved to status.txt, so exitStatus never reads
    // a half-written number. before.txt and after.txt hold stty -a from either side of the agent.
    std::string script = "cd " + shQuote(work.path()) + "\nstty -a > before.txt\n" + cmd +
                         "\necho $? > status.tmp\nstty -a > after.txt\nmv status.tmp status.txt\n";
    auto t = std::make_unique<Tmux>(width, height, script,
                                    std::map<std::string, std::string>{{"HOME", home.path()},
                                                                       {"QUARVEL_API", fake.baseUrl()},
                                                                       {"QUARVEL_AUTHTOKEN", "tok"},
                                                                       {"QUARVEL_SSH_HOST", "127.0.0.1:1"},
                                                                       {"QUARVEL_SSH_KEY", ""}});
    // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function. A pane that failed
    // to start then shows up at the caller's first waitFor.
    EXPECT_TRUE(t->started());
    return t;
  }

  // The agent's exit status once the shell has recorded it; -1 on time-out.
  int exitStatus(std::chrono::milliseconds timeout = 15s) {
    // Polls every 50 ms, so the default 15 s allows about 300 reads. status.txt stays empty until
    // the shell's mv has put the finished file in place.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string s = readFile(work.file("status.txt"));
      // std::stoi parses the leading digits and ignores echo's trailing newline.
      if (!s.empty()) return std::stoi(s);
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  // Passes when stty -a after the agent matches the output before it. The non-empty check keeps
  // two missing files from comparing equal.
  void expectTerminalRestored() {
    std::string before = readFile(work.file("before.txt"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(readFile(work.file("after.txt")), before);
  }

  // home becomes HOME; work is the shell's directory, where the stty and status files land.
  FakeApi fake;
  TempDir home;
  TempDir work;
};

// Session creation returns session 7 with a 1 s heartbeat interval; its heartbeats and its DELETE
// succeed. A LocalService keeps listening so the forward probe finds the service up.
class Dashboard : public Terminal {
 protected:
  Dashboard() {
    fake.on("POST", "/api/agent/sessions",
            json(201, R"({"session_id":7,"endpoint":{"url":"https://web.example.test"},"remote_port":40007,)"
                      R"("heartbeat_interval":1})"));
    fake.on("POST", "/api/agent/sessions/7/heartbeat", json(200, "{}"));
    fake.on("DELETE", "/api/agent/sessions/7", json(204, ""));
  }
  LocalService local;
};

// Two sizes show that the layout is anchored at both ends. At 30 rows the heartbeat line is row 26
// and the stop hint row 29; at 20 rows they are rows 16 and 19.
TEST_F(Dashboard, FillsTheWindowWithoutScrollingAndCtrlCRestoresTheTerminal) {
  struct Size {
    int width, height;
  } sizes[] = {{100, 30}, {80, 20}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.height);
    std::string port = std::to_string(local.port);
    auto tmux = start(size.width, size.height, {"http", port});
    // The bottom row's hint appears once the dashboard is drawn, so the rows are read only after
    // it shows.
    ASSERT_TRUE(tmux->waitFor("Ctrl+C to stop", 15s)) << tmux->screen();
    std::string header = "$ quarvel http " + port + " v" + quarvel::agentVersion;

    // An ASSERT inside the lambda returns only from the lambda. A short screen therefore skips the
    // row checks that would index past its end.
    auto checkLayout = [&] {
      auto rows = tmux->rows();
      ASSERT_EQ(rows.size(), size_t(size.height)) << tmux->screen();
      EXPECT_EQ(rows[0], header);
      EXPECT_EQ(rows[3], "forwarding");
      EXPECT_EQ(rows[4], "  http https://web.example.test");
      EXPECT_EQ(rows[5], "      → localhost:" + port + " ok");
      EXPECT_EQ(rows[11], "  waiting for the first request…");
      // Counting from the bottom shows the dashboard fills the pane height instead of ending after
      // its last line.
      EXPECT_EQ(rows[size.height - 4], "heartbeat every 1s · last just now");
      EXPECT_EQ(rows[size.height - 1], "Ctrl+C to stop ▊");
    };
    checkLayout();
    EXPECT_EQ(tmux->format("#{pane_title}"), "quarvel");
    EXPECT_EQ(tmux->format("#{cursor_flag}"), "0") << "cursor hidden";

    // Several frames later the header is still on the first row.
    ASSERT_TRUE(fake.waitFor("POST", "/api/agent/sessions/7/heartbeat", 2, 10s));
    // Two heartbeats plus 1.1 s more mean several redraws at a 1 s interval. If the redraws
    // scrolled the screen, the header would have left row 0 by now.
    std::this_thread::sleep_for(1100ms);
    checkLayout();

    // Other keys, Ctrl+U without an announced version included, do nothing.
    tmux->keys({"x", "Up", "C-u", "C-z", "C-\\"});
    std::this_thread::sleep_for(1100ms);
    checkLayout();

    // Clearing first makes the DELETE count below reflect only what Ctrl+C caused.
    fake.clearRequests();
    tmux->keys({"C-c"});
    // A Ctrl+C stop exits with status 0, leaves the farewell line on the top row and closes
    // session 7 exactly once.
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_TRUE(tmux->waitFor("quarvel stopped", 5s)) << tmux->screen();
    EXPECT_EQ(tmux->rows()[0], "quarvel stopped");
    EXPECT_EQ(fake.requests("DELETE", "/api/agent/sessions/7").size(), 1u);
    expectTerminalRestored();
  }
}

// The port comes from a LocalService destroyed at the end of its block, so nothing is listening
// there when the agent probes.
TEST_F(Dashboard, UnreachableLocalServiceShowsNotResponding) {
  int port;
  {
    LocalService gone;
    port = gone.port;
  }
  auto tmux = start(100, 30, {"http", std::to_string(port)});
  ASSERT_TRUE(tmux->waitFor("not responding", 15s)) << tmux->screen();
  // The whole probe line is matched, indent included, so the status belongs to this port's row.
  EXPECT_NE(tmux->screen().find("      → localhost:" + std::to_string(port) + " not responding"),
            std::string::npos);
  tmux->keys({"C-c"});
  EXPECT_EQ(exitStatus(), 0);
}

// Session creation is refused with 403 and pinning succeeds. Each test supplies its endpoint list
// through endpoints() before starting the agent.
class Picker : public Terminal {
 protected:
  Picker() {
    // Sessions are refused so a confirmed choice ends right after the session attempts.
    fake.on("POST", "/api/agent/sessions", json(403, R"({"message":"no sessions in this test"})"));
    fake.on("POST", "/api/agent/endpoints/pin", json(200, "{}"));
  }
  void endpoints(const std::string& list) {
    fake.on("GET", "/api/agent/endpoints", json(200, R"({"endpoints":)" + list + "}"));
  }
  // The endpoints the agent tried to start sessions for, in order.
  std::vector<std::string> started() {
    // Finds the "endpoint":" marker in each request body. The marker is 12 characters long, so for
    // {"endpoint":"web"} at is 1, the slug starts at 13 and ends at the quote at 16, giving "web".
    // A body without the marker adds an empty string, so the result keeps one entry per request.
    std::vector<std::string> out;
    for (const auto& r : fake.requests("POST", "/api/agent/sessions")) {
      auto at = r.body.find(R"("endpoint":")");
      out.push_back(at == std::string::npos ? ""
                                            : r.body.substr(at + 12, r.body.find('"', at + 12) - at - 12));
    }
    return out;
  }
  // Sends one key and waits until the screen shows `expect`: keys sent back to back could
  // reach the picker in one read, which it ignores as a whole.
  void press(Tmux& t, const std::string& key, const std::string& expect) {
    t.keys({key});
    EXPECT_TRUE(t.waitFor(expect, 5s)) << key << "\n" << t.screen();
  }
  // A key that changes nothing visible; the pause keeps it in a read of its own.
  void pressQuietly(Tmux& t, const std::string& key) {
    t.keys({key});
    std::this_thread::sleep_for(300ms);
  }
  // Like pressQuietly, but for raw bytes, so a test decides exactly which bytes share a read.
  void sendQuietly(Tmux& t, const std::string& raw) {
    t.bytes(raw);
    std::this_thread::sleep_for(300ms);
  }

  // The bodies of the pin requests, in order, compared as whole JSON text.
  std::vector<std::string> pins() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests("POST", "/api/agent/endpoints/pin")) out.push_back(r.body);
    return out;
  }

  // web is pinned here and starts checked. shop is pinned to another device, drawn as [-] and
  // skipped by the cursor. api is unpinned. An empty local host shows as localhost, and ::1 is
  // shown in brackets.
  const std::string threeEndpoints =
      R"([{"slug":"web","local_host":"","local_port":3000,"pinned":true},)"
      R"({"slug":"shop","local_host":"127.0.0.1","local_port":4000,"pinned_to":"laptop"},)"
      R"({"slug":"api","local_host":"::1","local_port":5000}])";
};

// Cursor path: j skips shop to api, Down and j stay on api, Space checks api, Up skips shop back
// to web, Space unchecks web, k stays on the first row, and Space checks web again. Both web and
// api end up checked.
TEST_F(Picker, MovesTogglesAndPinsTheChoice) {
  endpoints(threeEndpoints);
  auto tmux = start(100, 30, {"select"});
  ASSERT_TRUE(tmux->waitFor("Select endpoints for this device", 15s)) << tmux->screen();
  auto rows = tmux->rows();
  EXPECT_EQ(rows[0], "? Select endpoints for this device (↑↓ move · space toggle · enter start · q quit)");
  EXPECT_EQ(rows[1], "");
  EXPECT_EQ(rows[2], "▸ [x] web            → localhost:3000");
  EXPECT_EQ(rows[3], "  [-] shop           pinned to laptop");
  EXPECT_EQ(rows[4], "  [ ] api            → [::1]:5000");
  EXPECT_EQ(tmux->format("#{cursor_flag}"), "0");

  // Down skips the endpoint pinned elsewhere, and stops at the last selectable one.
  press(*tmux, "j", "▸ [ ] api");
  pressQuietly(*tmux, "Down");
  pressQuietly(*tmux, "j");
  press(*tmux, "Space", "▸ [x] api");
  press(*tmux, "Up", "▸ [x] web");
  press(*tmux, "Space", "▸ [ ] web");
  pressQuietly(*tmux, "k");
  press(*tmux, "Space", "▸ [x] web");
  rows = tmux->rows();
  // The prompt is still on row 0 and row 5 is blank, so each redraw overwrote the same rows
  // instead of appending below them.
  EXPECT_EQ(rows[0], "? Select endpoints for this device (↑↓ move · space toggle · enter start · q quit)")
      << "redraws stay in place";
  EXPECT_EQ(rows[5], "");

  // Enter pins web and api in list order and tries a session for each. Both get 403, so no tunnel
  // runs, the exit status is 1 and the cursor is shown again.
  tmux->keys({"Enter"});
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(pins(), std::vector<std::string>{R"({"endpoints":["web","api"]})"});
  EXPECT_EQ(started(), (std::vector<std::string>{"web", "api"}));
  EXPECT_TRUE(tmux->waitFor("Could not start any tunnel", 5s)) << tmux->screen();
  EXPECT_EQ(tmux->format("#{cursor_flag}"), "1");
  expectTerminalRestored();
}

TEST_F(Picker, AbortKeysEndWithoutPins) {
  // Each abort key gets a fresh agent. The old status.txt is removed, or exitStatus would at once
  // read the previous round's 0. Requests are cleared so the pin and start checks count only this
  // round.
  for (const char* key : {"Escape", "q", "C-c"}) {
    SCOPED_TRACE(key);
    endpoints(threeEndpoints);
    fake.clearRequests();
    std::remove(work.file("status.txt").c_str());
    auto tmux = start(100, 30, {"select"});
    ASSERT_TRUE(tmux->waitFor("Select endpoints", 15s)) << tmux->screen();
    // Moving first proves the picker is reading keys, so the missing pins come from the abort
    // itself.
    press(*tmux, "j", "▸ [ ] api");
    tmux->keys({key});
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_TRUE(tmux->waitFor("aborted", 5s)) << tmux->screen();
    EXPECT_TRUE(pins().empty());
    EXPECT_TRUE(started().empty());
    expectTerminalRestored();
  }
}

// ESC [ B in one write moves down to api. Two keys in one read are ignored. A lone ESC, followed
// later by [A in a separate write, counts as Escape, so the agent aborts with the cursor still on
// api.
TEST_F(Picker, ArrowBytesCountOnlyWhenTheyArriveTogether) {
  endpoints(threeEndpoints);
  auto tmux = start(100, 30, {"select"});
  ASSERT_TRUE(tmux->waitFor("Select endpoints", 15s)) << tmux->screen();
  tmux->bytes("\x1b[B");
  ASSERT_TRUE(tmux->waitFor("▸ [ ] api", 5s)) << tmux->screen();
  sendQuietly(*tmux, "kk");  // two keys in one read: ignored together
  sendQuietly(*tmux, "\x1b");
  tmux->bytes("[A");
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_TRUE(tmux->waitFor("aborted", 5s)) << tmux->screen();
  EXPECT_NE(tmux->screen().find("▸ [ ] api"), std::string::npos);
}

// With no arguments and nothing pinned, the picker opens with every endpoint checked. Unchecking
// both and pressing Enter still posts an empty pin list, starts no session and exits with 0.
TEST_F(Picker, ConfirmingNothingStillSendsTheEmptyPins) {
  endpoints(R"([{"slug":"web","local_port":3000},{"slug":"api","local_port":5000}])");
  auto tmux = start(100, 30, {});  // nothing pinned here yet: the picker opens with all checked
  ASSERT_TRUE(tmux->waitFor("▸ [x] web", 15s)) << tmux->screen();
  EXPECT_NE(tmux->screen().find("  [x] api"), std::string::npos);
  press(*tmux, "Space", "▸ [ ] web");
  press(*tmux, "j", "▸ [x] api");
  press(*tmux, "Space", "▸ [ ] api");
  tmux->keys({"Enter"});
  EXPECT_EQ(exitStatus(), 0);
  EXPECT_TRUE(tmux->waitFor("Nothing selected — nothing to run.", 5s)) << tmux->screen();
  EXPECT_EQ(pins(), std::vector<std::string>{R"({"endpoints":[]})"});
  EXPECT_TRUE(started().empty());
  expectTerminalRestored();
}

// With the only endpoint pinned elsewhere, the agent exits with 1 without drawing the picker. It
// points to the dashboard at the API base plus /endpoints.
TEST_F(Picker, EverythingPinnedElsewhereNeverOpensThePicker) {
  endpoints(R"([{"slug":"web","local_port":3000,"pinned_to":"laptop"}])");
  auto tmux = start(100, 30, {"select"});
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_TRUE(tmux->waitFor("All reserved endpoints are pinned to other devices.", 5s)) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Manage pins in the dashboard (" + fake.baseUrl() +
                                "/endpoints) or run quarvel http <port>"),
            std::string::npos);
  EXPECT_EQ(tmux->screen().find("Select endpoints"), std::string::npos);
}

}  // namespace
