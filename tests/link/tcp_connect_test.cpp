#include "link/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/netns.h"
#include "tunnel/link_fixture.h"

namespace {

using namespace std::chrono_literals;
using quarvel::TcpStep;

TEST(TcpConnect, ConnectsARestrictedBlockingSocket) {
  linktest::LocalService svc(linktest::LocalService::Mode::Echo);
  auto r = quarvel::connectTcp("127.0.0.1", svc.port(), 5s);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(fcntl(r.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(r.fd, F_GETFL) & O_NONBLOCK);
  close(r.fd);
}

TEST(TcpConnect, RefusedKeepsItsErrno) {
  int port = linktest::freePort();
  auto r = quarvel::connectTcp("127.0.0.1", port, 5s);
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.failedAt, TcpStep::connect);
  EXPECT_EQ(r.err.sysErrno(), ECONNREFUSED);
  EXPECT_EQ(r.err.text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// A listener whose accept queue is full drops further SYNs: the connect hangs, as through a
// firewall that drops, and the limit ends it.
TEST(TcpConnect, ASilentPeerTimesOutAtTheLimit) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  auto r = quarvel::connectTcp("127.0.0.1", port, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.err.sysErrno(), ETIMEDOUT) << r.err.text();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  for (int fd : queued) close(fd);
  close(lfd);
}

// Without any network (a namespace of its own, only a loopback that is down) the lookup of a
// name fails at the lookup step.
TEST(TcpConnect, NameLookupFailureIsItsOwnStep) {
  std::string why;
  bool ran = testsupport::inNewNetns(
      [] {
        auto r = quarvel::connectTcp("gw.quarvel-test.invalid", 22, 5s);
        EXPECT_EQ(r.fd, -1);
        EXPECT_EQ(r.failedAt, TcpStep::resolve);
        EXPECT_FALSE(r.err.text().empty());
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
