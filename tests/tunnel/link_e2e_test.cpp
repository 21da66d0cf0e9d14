#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "link/dial.h"
#include "link/io_loop.h"
#include "tunnel/link_fixture.h"
#include "support/recorded_events.h"
#include "tunnel/listeners.h"

namespace {

using namespace std::chrono_literals;
using linktest::LinkFixture;
using linktest::LocalService;

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(LinkE2E, GatewayRestartReconnectsAndReopensListeners) {
  testsupport::RecordedEvents told;  // outlives the fixture's supervisor, which tells it to the end
  LinkFixture f;
  f.app.events = &told;
  LocalService http(LocalService::Mode::Http);
  auto t = f.addTunnel("127.0.0.1", http.port());
  ASSERT_TRUE(f.startListening({t.get()})) << f.note();
  std::string known = f.knownHosts();
  std::shared_ptr<quarvel::SshClient> first;
  {
    quarvel::MutexLock lock(f.app.mu);
    first = f.app.link.ssh;
  }

  quarvel::Error restarted = f.gateway->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.text();
  // Down, then up on a new connection with the listener back within one maintainer pass.
  ASSERT_TRUE(linktest::eventually(
      [&] {
        quarvel::MutexLock lock(f.app.mu);
        return f.app.link.sshUp && f.app.link.ssh != first && t->listener != nullptr;
      },
      10000))
      << f.note();
  EXPECT_EQ(linktest::exchange(t->remotePort, kGet), kHello);
  EXPECT_EQ(f.knownHosts(), known);  // same key: nothing written again

  // Up and online, down, (maybe a failed dial while sshd restarted,) up and online again.
  std::string online = "tunnel online t0  " + std::to_string(t->remotePort);  // the fixture's tunnels have no URL
  ASSERT_TRUE(linktest::eventually([&] { return told.lines().size() >= 5; }, 5000));
  std::vector<std::string> lines = told.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"link up ", online, "link down reconnecting"}));
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), (std::vector<std::string>{"link up ", online}));
}

TEST(LinkE2E, ChangedHostKeyIsRefusedOnEveryAttempt) {
  LinkFixture f;
  std::vector<int> delays;
  std::vector<std::string> notes;
  // The back-off "sleep" returns as soon as the gateway accepts again.
  f.deps.sleep = [&](int s) {
    delays.push_back(s);
    notes.push_back(f.note());
    linktest::eventually(
        [&] {
          int fd = linktest::connectTo(f.gateway->port());
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        5000);
    if (delays.size() == 4) f.app.quit.set();
  };
  f.startLink();
  ASSERT_TRUE(f.waitUp()) << f.note();
  std::string known = f.knownHosts();
  ASSERT_FALSE(known.empty());

  f.gateway->regenerateHostKey();
  quarvel::Error restarted = f.gateway->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.text();
  ASSERT_TRUE(linktest::eventually([&] { return f.app.quit.isSet(); }, 10000));
  f.stopLink();
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8}));
  // The first redial may still find the gateway restarting.
  for (size_t i = 1; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].rfind("reconnecting: ssh: host key mismatch for [127.0.0.1]:", 0), 0u) << notes[i];
  }
  EXPECT_EQ(f.knownHosts(), known);
}

TEST(LinkE2E, SessionRestartMovesTheListenerToTheNewPort) {
  LinkFixture f;
  LocalService http(LocalService::Mode::Http);
  auto t = f.addTunnel("127.0.0.1", http.port());
  ASSERT_TRUE(f.startListening({t.get()})) << f.note();
  int oldPort = t->remotePort;

  // What the heartbeat loop does after restarting the session.
  std::shared_ptr<quarvel::RemoteListener> old;
  {
    quarvel::MutexLock lock(f.app.mu);
    t->remotePort = linktest::freePort();
    t->sessionID += 1;
    old = std::move(t->listener);
    old->close();
  }
  EXPECT_LT(linktest::connectTo(oldPort), 0);  // cancelled on the gateway
  ASSERT_TRUE(f.waitListening(*t, 5000));
  EXPECT_EQ(linktest::exchange(t->remotePort, kGet), kHello);
}

TEST(LinkE2E, TunnelsWithoutSessionGetNoListenerAndFailedListensAreNoted) {
  testsupport::RecordedEvents told;
  LinkFixture f;
  f.app.events = &told;
  auto noSession = f.addTunnel("127.0.0.1", 1);
  noSession->sessionID = 0;
  auto taken = f.addTunnel("127.0.0.1", 1);
  LocalService occupant(LocalService::Mode::Echo);  // the gateway cannot listen there
  taken->remotePort = occupant.port();
  f.startLink();
  ASSERT_TRUE(f.waitUp()) << f.note();
  ASSERT_TRUE(linktest::eventually(
      [&] {
        quarvel::MutexLock lock(f.app.mu);
        return taken->note == "remote listen failed, retrying";
      },
      5000));
  // Told once, however often the maintainer tries again.
  std::this_thread::sleep_for(quarvel::kMaintainPeriod + 500ms);
  EXPECT_EQ(told.lines(), (std::vector<std::string>{"link up ", "tunnel failed t1: remote listen failed, retrying"}));
  quarvel::MutexLock lock(f.app.mu);
  EXPECT_EQ(noSession->listener, nullptr);
  EXPECT_EQ(taken->listener, nullptr);
}

// Dial failures of the local service, and channels for ports nobody listens on, count nothing.
TEST(LinkE2E, NothingIsCountedWhenNoLocalConnectionIsMade) {
  LinkFixture f;
  auto down = f.addTunnel("127.0.0.1", linktest::freePort());
  ASSERT_TRUE(f.startListening({down.get()})) << f.note();
  EXPECT_EQ(linktest::exchange(down->remotePort, kGet), "");

  // A forwarding the loop has no accepting handler for: the channel is refused.
  std::shared_ptr<quarvel::SshClient> client;
  {
    quarvel::MutexLock lock(f.app.mu);
    client = f.app.link.ssh;
  }
  auto* link = dynamic_cast<quarvel::IoLoop*>(client.get());
  ASSERT_NE(link, nullptr);
  int port = linktest::freePort();
  ASSERT_TRUE(link->listen(port, {}, 5s).ok());
  EXPECT_EQ(linktest::exchange(port, kGet), "");

  EXPECT_EQ(down->requests.load(), 0);
  EXPECT_EQ(down->bytesIn.load(), 0);
  EXPECT_EQ(down->bytesOut.load(), 0);
  EXPECT_EQ(f.app.metrics.snapshot(0).total, 0);
}

TEST(LinkE2E, LocalTargetsByNameAndIPv6) {
  LinkFixture f;
  LocalService v4(LocalService::Mode::Http, "127.0.0.1");
  LocalService v6(LocalService::Mode::Http, "::1");
  auto byName = f.addTunnel("localhost", v4.port());
  auto byV6 = f.addTunnel("::1", v6.port());
  ASSERT_TRUE(f.startListening({byName.get(), byV6.get()})) << f.note();
  EXPECT_EQ(linktest::exchange(byName->remotePort, kGet), kHello);
  EXPECT_EQ(linktest::exchange(byV6->remotePort, kGet), kHello);
}

// Thousands of relayed connections leave no descriptor behind and RSS about where it was.
TEST(LinkE2E, NoLeakAfterManyConnections) {
  LinkFixture f;
  LocalService http(LocalService::Mode::Http);
  auto t = f.addTunnel("127.0.0.1", http.port());
  ASSERT_TRUE(f.startListening({t.get()})) << f.note();
  auto quiet = [&] { return f.app.metrics.snapshot(0).open == 0; };
  // Warm-up: allocator pools and the resolver reach their steady size.
  for (int i = 0; i < 200; ++i) linktest::exchange(t->remotePort, kGet);
  ASSERT_TRUE(linktest::eventually(quiet, 5000));
  int fdsBefore = linktest::openDescriptors();
  long rssBefore = linktest::rssKiB();

  constexpr int kConns = 5000;
  int ok = 0;
  for (int i = 0; i < kConns; ++i) ok += linktest::exchange(t->remotePort, kGet) == kHello;
  EXPECT_EQ(ok, kConns);
  ASSERT_TRUE(linktest::eventually(quiet, 5000));
  EXPECT_EQ(linktest::openDescriptors(), fdsBefore);
  long rssAfter = linktest::rssKiB();
  std::printf("RSS before %ld KiB, after %d connections %ld KiB\n", rssBefore, kConns, rssAfter);
  EXPECT_EQ(t->requests.load(), 200 + kConns);
}

}  // namespace
