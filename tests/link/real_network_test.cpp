// The link over an emulated real network (the link lab): the agent's link supervisor runs on
// the client side, the real sshd gateway and the public clients on the gateway side, and the
// path between them goes dead silently, comes back, or the client's address moves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cmd/wiring.h"
#include "gateway.h"
#include "link/agent_key.h"
#include "link/change_watcher.h"
#include "link/io_loop.h"
#include "state/app.h"
#include "support/link_lab.h"
#include "support/process.h"
#include "tunnel/link_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::LinkLab;

// Runs `body` on a thread that joined the named network namespace; threads and processes it
// starts stay there.
void inNamespace(const std::string& ns, const std::function<void()>& body) {
  std::thread([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    body();
  }).join();
}

class RealNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LinkLab::available()) GTEST_SKIP() << "needs root and the lab's programs";
    lab_ = std::make_unique<LinkLab>(labSettings_);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    devservice::GatewayOptions opts;
    opts.dir = tmp_.file("gateway");
    opts.authorizedKeysPath = tmp_.file("authorized_keys");
    opts.address = LinkLab::kGatewayAddr;
    gateway_ = std::make_unique<devservice::Gateway>(opts);
    app_.cfg.dir = tmp_.file("home/.quarvel");
    app_.cfg.sshHost = gateway_->sshHost();
    auto key = quarvel::ensureKey(app_.cfg);
    ASSERT_TRUE(key.ok()) << key.error().text();
    testsupport::writeFile(opts.authorizedKeysPath, testsupport::readFile(quarvel::keyPath(app_.cfg) + ".pub"));
    quarvel::Error started;
    inNamespace(lab_->gatewayNs(), [&] { started = gateway_->start(); });
    ASSERT_TRUE(started.ok()) << started.text();
    app_.cfg.sshHost = gateway_->sshHost();
    inNamespace(lab_->clientNs(), [&] { service_ = std::make_unique<linktest::LocalService>(mode_); });
    tunnel_ = app_.newTunnel();
    tunnel_->name = "t";
    tunnel_->localHost = "127.0.0.1";
    tunnel_->localPort = service_->port();
    tunnel_->sessionID = 1;
    tunnel_->remotePort = 20000 + getpid() % 20000;
    app_.tunnels.push_back(tunnel_);
    deps_ = quarvel::linkDeps(app_);
  }

  void TearDown() override {
    if (lab_) lab_->restore();  // a dial under way then ends at once
    app_.quit.set();
    {
      quarvel::MutexLock lock(app_.mu);
      if (app_.link.ssh) app_.link.ssh->close();
    }
    if (supervisor_.joinable()) supervisor_.join();
    watcher_.reset();
    service_.reset();
    gateway_.reset();
    lab_.reset();
  }

  // The supervisor as the run sequence starts it, on the client side; the change watcher too
  // when asked for.
  void startLink(bool watchChanges) {
    inNamespace(lab_->clientNs(), [&] {
      if (watchChanges) watcher_ = quarvel::watchLinkChanges(deps_.cue);
      supervisor_ = std::thread([this] { quarvel::connectSSH(app_.link, app_.quit, deps_); });
    });
  }

  bool up() {
    quarvel::MutexLock lock(app_.mu);
    return app_.link.sshUp;
  }
  std::string note() {
    quarvel::MutexLock lock(app_.mu);
    return app_.link.sshNote;
  }

  // A connection from the public side to the tunnel's remote port; -1 when refused.
  int publicConnect() {
    int fd = lab_->gatewaySocket(SOCK_STREAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(tunnel_->remotePort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // One public request answered in full within a second (the echo service answers with the
  // request itself, which holds the same word).
  bool serving() {
    int fd = publicConnect();
    if (fd < 0) return false;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[256];
    for (ssize_t n; got.find("hello") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    close(fd);
    return got.find("hello") != std::string::npos;
  }

  // Polls `cond` every 50 ms for at most `limit`; how long it took, or nullopt.
  std::optional<Clock::duration> within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
    auto start = Clock::now();
    while (Clock::now() - start < limit) {
      if (cond()) return Clock::now() - start;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::vector<std::string> labSettings_{"--rtt-ms", "20"};
  linktest::LocalService::Mode mode_ = linktest::LocalService::Mode::Http;
  testsupport::TempDir tmp_;
  std::unique_ptr<LinkLab> lab_;
  std::unique_ptr<devservice::Gateway> gateway_;
  quarvel::App app_;
  std::shared_ptr<quarvel::Tunnel> tunnel_;
  std::unique_ptr<linktest::LocalService> service_;
  quarvel::LinkDeps deps_;
  std::unique_ptr<quarvel::ChangeWatcher> watcher_;
  std::thread supervisor_;
};

// Public traffic through the tunnel: an echo that a public client feeds and drains without a
// pause longer than the round trip, so bytes from the agent are always in flight, and another
// public client that opens a connection every 50 ms, which keeps the gateway busy with the
// old connection after the path died.
class RealNetworkWithTraffic : public RealNetwork {
 protected:
  RealNetworkWithTraffic() { mode_ = linktest::LocalService::Mode::Echo; }
  void startTraffic() {
    int fd = publicConnect();
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    stream_ = std::thread([this, fd] {
      std::string chunk(16 * 1024, 'x');
      char buf[65536];
      while (!stopTraffic_) {
        send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        std::this_thread::sleep_for(5ms);
      }
      close(fd);
    });
    poller_ = std::thread([this] {
      while (!stopTraffic_) {
        int c = lab_->gatewaySocket(SOCK_STREAM);
        fcntl(c, F_SETFL, O_NONBLOCK);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(tunnel_->remotePort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        std::this_thread::sleep_for(50ms);
        close(c);
      }
    });
  }
  void TearDown() override {
    stopTraffic_ = true;
    if (stream_.joinable()) stream_.join();
    if (poller_.joinable()) poller_.join();
    RealNetwork::TearDown();
  }
  std::atomic<bool> stopTraffic_{false};
  std::thread stream_;
  std::thread poller_;
};

// Dead path with traffic: the agent's unacknowledged bytes end the connection about 10 s after
// the drop (the keep-alive alone: 10 s period and 15 s reply limit, up to 25 s). When the path
// returns, the old connection, which the busy gateway still holds with its remote port, is
// reset and the public side is served again at once.
TEST_F(RealNetworkWithTraffic, DeadPathIsLeftWithin12sAndTheTunnelServesWithin3sOfItsReturn) {
  startLink(false);
  ASSERT_TRUE(within(10s, [&] { return serving(); })) << note();
  startTraffic();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(lab_->drop());
  auto down = within(20s, [&] { return !up(); });
  ASSERT_TRUE(down) << "still up 20 s after the drop";
  EXPECT_LT(*down, 12s);
  std::this_thread::sleep_for(4s);  // redials meet the dead path
  ASSERT_TRUE(lab_->restore());
  auto back = within(20s, [&] { return serving(); });
  ASSERT_TRUE(back) << note();
  EXPECT_LT(*back, 3s) << note();
}

// Dead path on an idle link: only the keep-alive can notice (its period, then its own bytes
// unanswered), within 25 s; the gateway has dropped the silent client by then, so the public
// side is served again within 3 s of the path's return.
TEST_F(RealNetwork, IdleDeadPathIsLeftWithin25sAndTheTunnelServesWithin3sOfItsReturn) {
  startLink(false);
  ASSERT_TRUE(within(10s, [&] { return serving(); })) << note();
  // Past the probe that follows traffic, so the link is idle when the path dies.
  std::this_thread::sleep_for(quarvel::kQuietAfterTraffic + quarvel::kProbeReplyLimit);
  ASSERT_TRUE(up()) << note();
  ASSERT_TRUE(lab_->drop());
  auto down = within(30s, [&] { return !up(); });
  ASSERT_TRUE(down) << "still up 30 s after the drop";
  EXPECT_LT(*down, 25s);
  ASSERT_TRUE(lab_->restore());
  auto back = within(20s, [&] { return serving(); });
  ASSERT_TRUE(back) << note();
  EXPECT_LT(*back, 3s) << note();
}

// Requests and answers through the tunnel, nothing in flight when the path dies: the gateway
// falling silent right after traffic is asked at once, with the short limit (the keep-alive
// alone takes its period and the time for its own bytes to go unanswered, 10 to 20 s).
TEST_F(RealNetwork, SilenceRightAfterTrafficIsAskedAtOnce) {
  startLink(false);
  ASSERT_TRUE(within(10s, [&] { return serving(); })) << note();
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) {
      serving();
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(lab_->drop());
  auto down = within(25s, [&] { return !up(); });
  stop = true;
  poller.join();
  ASSERT_TRUE(down) << "still up 25 s after the drop";
  EXPECT_LT(*down, quarvel::kQuietAfterTraffic + quarvel::kProbeReplyLimit + 1500ms);
}

// A resume from suspend, seen at a keep-alive by the clocks, is followed by a keep-alive with
// the 3 s limit: the path blackholed at that moment is left within a period and 3 s.
TEST_F(RealNetwork, AWakeUpProbesTheLinkWithTheShortLimit) {
  std::atomic<quarvel::Nanos> slept{0};
  deps_.clocks = {[&] { return quarvel::systemClocks().boottime() + slept.load(); },
                  [] { return quarvel::systemClocks().monotonic(); }};
  deps_.keepalivePeriod = 2s;
  startLink(false);
  ASSERT_TRUE(within(10s, [&] { return serving(); })) << note();
  ASSERT_TRUE(lab_->drop());
  slept = 300 * quarvel::kSecond;
  auto down = within(20s, [&] { return !up(); });
  ASSERT_TRUE(down) << "still up 20 s after the wake-up";
  EXPECT_LT(*down, 2s + quarvel::kProbeReplyLimit + 1s);
}

// The client's address moves (deleted, another one added): the connection made from the old
// one is left at once and a new one comes up from the new address. The same address deleted
// and added again keeps the link.
TEST_F(RealNetwork, AMovedAddressIsNoticedAtOnce) {
  startLink(true);
  ASSERT_TRUE(within(10s, [&] { return serving(); })) << note();
  std::shared_ptr<quarvel::SshClient> first;
  {
    quarvel::MutexLock lock(app_.mu);
    first = app_.link.ssh;
  }
  ASSERT_TRUE(lab_->readdress());
  auto same = within(3s, [&] { return serving(); });
  ASSERT_TRUE(same) << note();
  {
    quarvel::MutexLock lock(app_.mu);
    EXPECT_EQ(app_.link.ssh, first) << "a link that survived was dropped";
  }
  std::this_thread::sleep_for(1s);  // the probe of that change has its answer
  ASSERT_TRUE(lab_->readdress("10.213.0.77"));
  auto moved = within(20s, [&] {
    quarvel::MutexLock lock(app_.mu);
    return app_.link.ssh != first;
  });
  ASSERT_TRUE(moved) << "the old connection is still taken for live";
  EXPECT_LT(*moved, 1s);
  // The remote port comes back once the gateway lets the old client go by itself: the agent
  // cannot reach it from an address it no longer has.
  EXPECT_TRUE(within(30s, [&] { return serving(); })) << note();
}

// A home uplink: 1 Mbit/s with a router's queue. A public download makes the agent send for
// half a minute while the gateway sends only ACKs and a window adjust now and then; the agent's
// own queue, not a dead path, is why no reply comes back quickly, so the link must stay, also
// when a network change asks for a keep-alive with the short limit in the middle of it.
class RealNetworkSlowUplink : public RealNetwork {
 protected:
  RealNetworkSlowUplink() { labSettings_ = {"--rtt-ms", "40", "--up-mbit", "1", "--queue-kb", "256"}; }
};

TEST_F(RealNetworkSlowUplink, ALongDownloadKeepsTheLink) {
  startLink(false);
  ASSERT_TRUE(within(10s, [&] { return serving(); })) << note();
  std::shared_ptr<quarvel::SshClient> first;
  {
    quarvel::MutexLock lock(app_.mu);
    first = app_.link.ssh;
  }
  int fd = publicConnect();
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  size_t got = 0;
  const size_t want = linktest::LocalService::kBigBody;
  auto start = Clock::now();
  char buf[65536];
  bool cued = false;
  for (ssize_t n; Clock::now() - start < 90s && (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    got += size_t(n);
    if (!cued && Clock::now() - start > 5s) {
      deps_.cue->raise();
      cued = true;
    }
  }
  close(fd);
  EXPECT_GE(got, want) << "cut after " << std::chrono::duration<double>(Clock::now() - start).count() << " s";
  quarvel::MutexLock lock(app_.mu);
  EXPECT_EQ(app_.link.ssh, first) << "the link was replaced during the download";
}

}  // namespace
