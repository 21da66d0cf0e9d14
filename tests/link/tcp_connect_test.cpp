#include "link/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>

#include <functional>
#include <thread>

#include "support/link_lab.h"
#include "support/netns.h"
#include "tunnel/link_fixture.h"

namespace {

using namespace std::chrono_literals;
using quarvel::TcpStep;

TEST(TcpConnect, ConnectsARestrictedBlockingSocket) {
  linktest::LocalService svc(linktest::LocalService::Mode::Echo);
  auto r = quarvel::connectTcp("127.0.0.1", svc.port(), 5s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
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

// A path that drops everything silently and comes back while the agent is waiting on it: the
// link lab between two namespaces, a listener on the gateway side, the waiting done on the
// client side.
class DeadPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::LinkLab::available()) GTEST_SKIP() << "needs root and the lab's programs";
    lab_ = std::make_unique<testsupport::LinkLab>(std::vector<std::string>{"--rtt-ms", "20"});
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    listenFd_ = lab_->gatewaySocket(SOCK_STREAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, testsupport::LinkLab::kGatewayAddr, &a.sin_addr);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listenFd_, 16), 0);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (listenFd_ >= 0) close(listenFd_);
  }
  // Runs `body` on a thread inside the client's namespace.
  std::thread onClient(std::function<void()> body) {
    return std::thread([ns = lab_->clientNs(), body = std::move(body)] {
      int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(nsFd, 0);
      ASSERT_EQ(setns(nsFd, CLONE_NEWNET), 0);
      close(nsFd);
      body();
    });
  }

  std::vector<quarvel::TcpAddress> gateway() const {
    quarvel::TcpAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(port_));
    inet_pton(AF_INET, testsupport::LinkLab::kGatewayAddr, &in->sin_addr);
    a.size = sizeof(sockaddr_in);
    return {a};
  }

  std::unique_ptr<testsupport::LinkLab> lab_;
  int listenFd_ = -1;
  int port_ = 0;
};

// The kernel alone repeats an unanswered SYN at growing intervals (this one after 1, 2, 3, 4, 7
// and 11 s; others after 1, 3, 7, 15 s): a path back after 7.5 s would wait past the limit.
TEST_F(DeadPath, AConnectUnderWayUsesThePathWithinASecondOfItsReturn) {
  ASSERT_TRUE(lab_->drop());
  std::chrono::steady_clock::time_point done;
  quarvel::TcpConnectResult r;
  std::thread t = onClient([&] {
    r = quarvel::connectTcp(testsupport::LinkLab::kGatewayAddr, port_, 10s);
    done = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(7200ms);
  ASSERT_TRUE(lab_->restore());
  auto back = std::chrono::steady_clock::now();
  t.join();
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_LT(done - back, 1500ms);
  EXPECT_FALSE(fcntl(r.fd, F_GETFL) & O_NONBLOCK);
  close(r.fd);
}

TEST_F(DeadPath, WaitingForThePathEndsWhenItAnswersWhenWokenOrAtTheLimit) {
  ASSERT_TRUE(lab_->drop());
  int wake = eventfd(0, EFD_CLOEXEC);
  int quiet = eventfd(0, EFD_CLOEXEC);
  quarvel::PathAnswer answers[3];
  std::chrono::steady_clock::duration took[3];
  std::thread t = onClient([&] {
    auto timed = [&](int i, std::chrono::milliseconds limit) {
      auto start = std::chrono::steady_clock::now();
      answers[i] = quarvel::waitForPath(gateway(), limit, {i == 1 ? wake : quiet});
      took[i] = std::chrono::steady_clock::now() - start;
    };
    timed(0, 1500ms);  // still dead
    timed(1, 20s);     // woken after 1 s
    timed(2, 20s);     // the path comes back after 3 s
  });
  std::this_thread::sleep_for(2500ms);
  uint64_t one = 1;
  ASSERT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
  std::this_thread::sleep_for(3000ms);
  ASSERT_TRUE(lab_->restore());
  auto back = std::chrono::steady_clock::now();
  t.join();
  EXPECT_EQ(answers[0], quarvel::PathAnswer::timedOut);
  EXPECT_GE(took[0], 1400ms);
  EXPECT_EQ(answers[1], quarvel::PathAnswer::woken);
  EXPECT_LT(took[1], 2000ms);
  EXPECT_EQ(answers[2], quarvel::PathAnswer::answered);
  EXPECT_LT(std::chrono::steady_clock::now() - back, 1500ms);
  close(wake);
  close(quiet);
}

// A refusal is an answer: the path works even though nothing listens there.
TEST(WaitForPath, ARefusalCountsAsAnAnswer) {
  int port = linktest::freePort();
  auto refused = quarvel::connectTcp("127.0.0.1", port, 5s);
  ASSERT_EQ(refused.addresses.size(), 1u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quarvel::waitForPath(refused.addresses, 5s, {}), quarvel::PathAnswer::answered);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A path that answers with a completed handshake is left with a reset: the gateway's SSH
// server must not see an ordinary connection that starts a session and then says nothing.
TEST(WaitForPath, AnAcceptedProbeIsReset) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto found = quarvel::connectTcp("127.0.0.1", ntohs(addr.sin_port), 5s);
  ASSERT_GE(found.fd, 0);
  close(found.fd);
  close(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(quarvel::waitForPath(found.addresses, 5s, {}), quarvel::PathAnswer::answered);
  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char b;
  EXPECT_EQ(recv(fd, &b, 1, 0), -1) << "closed with a FIN, not a reset";
  EXPECT_EQ(errno, ECONNRESET);
  close(fd);
  close(lfd);
}

}  // namespace
