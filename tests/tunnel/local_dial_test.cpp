/*
 * Checks that LocalDial, given resolved addresses, connects on whichever one has a listener and
 * fails when none has, and that host resolution works for a real name and an invalid one. runDial
 * plays the I/O loop: it polls the dial's fd for writability until the attempt deadline, then
 * calls advance with the current time.
 */
#include "tunnel/local_dial.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>

#include "tunnel/link_fixture.h"

namespace {

using quarvel::LocalDial;

// Runs the dial the way the I/O loop does: poll for writability, else wake at the deadline.
LocalDial::State runDial(LocalDial& d) {
  // The cap of 100 rounds keeps a dial that never leaves Connecting from hanging the test.
  for (int i = 0; i < 100 && d.state() == LocalDial::State::Connecting; ++i) {
    pollfd p{d.fd(), POLLOUT, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.attemptDeadline() - std::chrono::steady_clock::now());
    // duration_cast truncates, so adding 1 ms makes poll wake at or past the deadline; a deadline
    // already past is clamped to 0 first, which gives a 1 ms wait.
    poll(&p, 1, int(std::max<int64_t>(0, ms.count()) + 1));
    d.advance(std::chrono::steady_clock::now());
  }
  return d.state();
}

std::vector<quarvel::SockAddr> addrs(std::initializer_list<std::pair<std::string, int>> list) {
  std::vector<quarvel::SockAddr> out;
  for (const auto& [host, port] : list) {
    quarvel::Addresses numeric;
    EXPECT_TRUE(quarvel::resolveNumeric(host, port, numeric)) << host;
    out.push_back(numeric.at(0));
  }
  return out;
}

// A name resolving to both families must reach the service on whichever one it listens.
TEST(LocalDial, TriesEveryAddressInTurn) {
  linktest::LocalService v4(linktest::LocalService::Mode::Echo, "127.0.0.1");
  linktest::LocalService v6(linktest::LocalService::Mode::Echo, "::1");
  int closed4 = linktest::freePort();
  auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct Case {
    std::vector<quarvel::SockAddr> list;
    LocalDial::State want;
  } cases[] = {
      {addrs({{"::1", v4.port()}, {"127.0.0.1", v4.port()}}), LocalDial::State::Connected},
      {addrs({{"127.0.0.1", v6.port()}, {"::1", v6.port()}}), LocalDial::State::Connected},
      {addrs({{"127.0.0.1", closed4}}), LocalDial::State::Failed},
      {{}, LocalDial::State::Failed},
  };
  for (auto& c : cases) {
    LocalDial d(c.list, soon);
    EXPECT_EQ(runDial(d), c.want);
    // release hands the connected fd to the caller, so the test must close it.
    if (d.state() == LocalDial::State::Connected) close(d.release());
  }
}

TEST(LocalDial, ResolvesNames) {
  auto r = quarvel::resolveHost("localhost", 80);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r.value().empty());
  // The .invalid top-level domain is reserved and never resolves.
  EXPECT_FALSE(quarvel::resolveHost("no-such-host.invalid", 80).ok());
}

}  // namespace
