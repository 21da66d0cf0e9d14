// The self-update in a real terminal: an agent started from its own copy hears of the next
// version, replaces itself on Ctrl+U and comes back as the new release with the same
// arguments; a tampered release is refused and the old agent keeps running; a release that
// cannot run here leaves the agent stopped in place, saying so, until Ctrl+C.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include <sstream>

#include "fake_api.h"
#include "gateway.h"
#include "state/version.h"
#include "support/process.h"
#include "support/tmux.h"
#include "tunnel/link_fixture.h"
#include "update/checksum.h"
#include "update/update.h"
#include "update/update_support.h"

namespace {

using namespace std::chrono_literals;
using devservice::json;
using testsupport::readFile;
using testsupport::shQuote;
using testsupport::TempDir;
using testsupport::Tmux;
using testsupport::versionOf;
using updatetest::kNextVersion;

const std::string kThisVersion = quarvel::agentVersion;

const std::string kRelease = std::string(QUARVEL_NEXT_RELEASE) + "/downloads/agent/";

std::string link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// The process's descriptors and what each refers to ("socket:[123]", "/dev/pts/4", ...).
std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : updatetest::filesIn(dir)) out[std::stoi(name)] = link(dir + "/" + name);
  return out;
}

// Descriptors above standard error that would survive an exec; the ones that vanished
// between listing and checking are passed over.
std::vector<std::string> inheritable(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& [fd, target] : descriptors(pid)) {
    if (fd <= 2) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    unsigned long flags = 0;
    while (info >> key && key != "flags:") {
    }
    if (!(info >> std::oct >> flags)) continue;
    if (!(flags & O_CLOEXEC)) out.push_back(std::to_string(fd) + " -> " + target);
  }
  return out;
}

// The address the agent's inspector listens on, from the "start" line of its event log.
std::string inspectorAddress(const std::string& logPath) {
  std::istringstream lines(readFile(logPath));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["event"] == "start" && j["inspector"].is_string()) return j["inspector"];
  }
  return "";
}

// An event stream from the inspector at 127.0.0.1:port, open once its first bytes came; -1 on failure.
int openEventStream(const std::string& address) {
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /api/events HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  char buf[4096];
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size()) && recv(fd, buf, sizeof buf, 0) > 0) {
    return fd;
  }
  close(fd);
  return -1;
}

// Whether the other end closed the stream within the limit (pings and events are read past).
bool streamEnds(int fd, std::chrono::milliseconds limit) {
  char buf[4096];
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

std::string cmdline(pid_t pid) { return readFile("/proc/" + std::to_string(pid) + "/cmdline"); }

class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() {
    devservice::GatewayOptions opts;
    opts.dir = gwDir.path();
    opts.authorizedKeysPath = gwDir.file("authorized_keys");
    testsupport::writeFile(opts.authorizedKeysPath, "");
    gateway = std::make_unique<devservice::Gateway>(opts);

    exe = bin.file("quarvel");
    testsupport::writeFile(exe, readFile(QUARVEL_BIN));
    chmod(exe.c_str(), 0755);

    fake.on("POST", "/api/agent/keys", [this](const devservice::RecordedRequest& r) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      std::ofstream(gateway->authorizedKeysPath(), std::ios::app) << body.value("public_key", "") << "\n";
      return json(201, R"({"fingerprint":"SHA256:test"})");
    });
    fake.on("POST", "/api/agent/sessions", [this](const devservice::RecordedRequest&) {
      int id = ++sessions;
      return json(201, R"({"session_id":)" + std::to_string(id) +
                           R"(,"endpoint":{"url":"https://web.example.test"},"remote_port":)" +
                           std::to_string(linktest::freePort()) +
                           R"(,"heartbeat_interval":1,"latest_version":")" + kNextVersion + R"("})");
    });
    // Heartbeats and closes of every session.
    fake.fallback([](const devservice::RecordedRequest& r) {
      if (r.method == "DELETE") return json(204, "");
      return json(200, R"({"latest_version":")" + kNextVersion + R"("})");
    });
  }

  void serveRelease(const std::string& asset, const std::string& sums) { updatetest::serveRelease(fake, asset, sums); }

  // The agent in a pane of its own. As the pane's process (exec), the pane's pid is its pid;
  // otherwise the shell stays and shows the agent's exit status when it ends. That shell
  // outlives a Ctrl+C sent outside raw mode: its trap runs a command, not the default action,
  // and the agent starts with SIGINT's default disposition all the same.
  std::unique_ptr<Tmux> startAgent(bool asPaneProcess = true, std::map<std::string, std::string> env = {}) {
    quarvel::Error err = gateway->start();
    EXPECT_TRUE(err.ok()) << err.text();
    std::string command = shQuote(exe) + " http " + std::to_string(local.port());
    std::string script =
        asPaneProcess ? "exec " + command + "\n" : "trap : INT\n" + command + "\necho \"exit status $?\"\n";
    env.insert({{"HOME", home.path()},
                {"QUARVEL_API", fake.baseUrl()},
                {"QUARVEL_AUTHTOKEN", "tok"},
                {"QUARVEL_SSH_HOST", gateway->sshHost()},
                {"QUARVEL_SSH_KEY", ""}});
    auto t = std::make_unique<Tmux>(160, 30, script, env);
    EXPECT_TRUE(t->started());
    return t;
  }

  // Waits for the running agent to offer the update with its link up.
  void waitReady(const Tmux& t) {
    ASSERT_TRUE(t.waitUntil(
        [](const std::string& s) {
          return s.find("✓ tunnel online") != std::string::npos &&
                 s.find("update available: " + kNextVersion + "  (Ctrl+U to update)") != std::string::npos;
        },
        20s))
        << t.screen();
  }

  TempDir gwDir, home, bin;
  std::unique_ptr<devservice::Gateway> gateway;
  devservice::FakeApi fake;
  linktest::LocalService local{linktest::LocalService::Mode::Http};
  std::atomic<int> sessions{0};
  std::string exe;
};

TEST_F(SelfUpdate, CtrlUReplacesTheExecutableAndRestartsWithTheSameArguments) {
  std::string release = readFile(kRelease + quarvel::kReleaseAsset);
  ASSERT_FALSE(release.empty()) << "no release built at " << kRelease;
  serveRelease(release, readFile(kRelease + "SHA256SUMS"));
  // With the inspector and the event log on: neither may leak a descriptor into the new image,
  // and the log has the restart in it before the process image is replaced.
  std::string log = home.file("events.ndjson");
  auto tmux = startAgent(true, {{"QUARVEL_LOG", log}, {"QUARVEL_INSPECT", "127.0.0.1:0"}});
  waitReady(*tmux);

  pid_t pid = std::stoi(tmux->format("#{pane_pid}"));
  ASSERT_EQ(link("/proc/" + std::to_string(pid) + "/exe"), exe);
  std::string args = cmdline(pid);
  std::map<int, std::string> before = descriptors(pid);
  EXPECT_EQ(inheritable(pid), std::vector<std::string>{});
  // A page's event stream, open across the restart: the old image's end must end it, so that
  // the page reconnects to the new one.
  int stream = openEventStream(inspectorAddress(log));
  ASSERT_GE(stream, 0) << readFile(log);

  tmux->keys({"C-u"});
  ASSERT_TRUE(fake.waitFor("DELETE", "/api/agent/sessions/1", 1, 20s)) << tmux->screen();
  ASSERT_TRUE(fake.waitFor("POST", "/api/agent/sessions", 2, 20s)) << tmux->screen();
  EXPECT_NE(fake.requests("POST", "/api/agent/sessions")[1].body.find(R"("agent_version":")" + kNextVersion + "\""),
            std::string::npos);
  ASSERT_TRUE(tmux->waitFor("v" + kNextVersion, 20s)) << tmux->screen();
  ASSERT_TRUE(tmux->waitFor("✓ tunnel online", 20s)) << tmux->screen();

  // The same process, now the new image from the replaced file, with the old arguments.
  EXPECT_EQ(versionOf(exe), "quarvel " + kNextVersion + "\n");
  EXPECT_EQ(link("/proc/" + std::to_string(pid) + "/exe"), exe);
  EXPECT_EQ(cmdline(pid), args);
  EXPECT_EQ(updatetest::filesIn(bin.path()), std::vector<std::string>{"quarvel"});
  EXPECT_EQ(tmux->screen().find("update available"), std::string::npos) << tmux->screen();

  // Nothing the old image had open reached the new one, apart from the terminal.
  for (const auto& [fd, target] : descriptors(pid)) {
    if (fd <= 2) continue;
    bool unique = target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0;
    if (unique) {
      for (const auto& [oldFd, oldTarget] : before) EXPECT_NE(target, oldTarget) << "fd " << fd << " was fd " << oldFd;
    }
  }
  EXPECT_EQ(inheritable(pid), std::vector<std::string>{});
  EXPECT_TRUE(streamEnds(stream, 10s)) << "the event stream outlived the old image";
  close(stream);

  // offered, started, restarting, then the new image's start, in this order.
  std::vector<std::string> seen;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    if (j["event"] == "update") seen.push_back("update " + j["state"].get<std::string>() + " " + j["version"].get<std::string>());
    if (j["event"] == "start") seen.push_back("start " + j["version"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start " + kThisVersion, "update offered " + kNextVersion,
                                            "update started " + kNextVersion, "update restarting " + kNextVersion,
                                            "start " + kNextVersion}));
}

TEST_F(SelfUpdate, TamperedReleaseIsRefusedAndTheOldAgentKeepsRunning) {
  std::string release = readFile(kRelease + quarvel::kReleaseAsset);
  ASSERT_FALSE(release.empty()) << "no release built at " << kRelease;
  std::string tampered = release;
  tampered[tampered.size() / 2] ^= 0x20;
  serveRelease(tampered, readFile(kRelease + "SHA256SUMS"));
  auto tmux = startAgent();
  waitReady(*tmux);
  pid_t pid = std::stoi(tmux->format("#{pane_pid}"));

  tmux->keys({"C-u"});
  ASSERT_TRUE(tmux->waitFor("checksum mismatch — update aborted", 20s)) << tmux->screen();
  EXPECT_EQ(fake.requests("GET", std::string("/downloads/agent/") + quarvel::kReleaseAsset).size(), 1u);
  EXPECT_EQ(versionOf(exe), "quarvel " + kThisVersion + "\n");
  EXPECT_EQ(link("/proc/" + std::to_string(pid) + "/exe"), exe);
  EXPECT_EQ(updatetest::filesIn(bin.path()), std::vector<std::string>{"quarvel"});
  EXPECT_TRUE(fake.requests("DELETE", "/api/agent/sessions/1").empty());
  // Still drawing: the heartbeat keeps ticking on a live screen.
  size_t beats = fake.requests("POST", "/api/agent/sessions/1/heartbeat").size();
  EXPECT_TRUE(fake.waitFor("POST", "/api/agent/sessions/1/heartbeat", beats + 2, 10s));
  EXPECT_NE(tmux->screen().find("v" + kThisVersion), std::string::npos);
}

TEST_F(SelfUpdate, FailedRestartSaysSoAndCtrlCThenStopsTheAgent) {
  serveRelease(updatetest::kUnrunnableAsset, updatetest::checksumsFor(updatetest::kUnrunnableAsset));
  auto tmux = startAgent(false);
  waitReady(*tmux);

  tmux->keys({"C-u"});
  const std::string failed = "updated, but restart failed — run quarvel again: exec " + exe + ": Exec format error";
  ASSERT_TRUE(tmux->waitFor(failed, 20s)) << tmux->screen();
  auto rows = tmux->rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "quarvel updated to " + kNextVersion + " — restarting…");
  EXPECT_EQ(rows[1], failed);
  // Stopped in place: the new file is on disk, the session is closed, nothing draws over the line.
  EXPECT_EQ(readFile(exe), updatetest::kUnrunnableAsset);
  EXPECT_EQ(fake.requests("DELETE", "/api/agent/sessions/1").size(), 1u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(tmux->rows()[1], failed) << tmux->screen();

  tmux->keys({"C-c"});
  ASSERT_TRUE(tmux->waitFor("exit status", 20s)) << tmux->screen();
  rows = tmux->rows();
  EXPECT_EQ(rows[0], "quarvel stopped");
  EXPECT_EQ(rows[1], "exit status 0");
}

}  // namespace
