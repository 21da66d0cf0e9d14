#include "link/stale_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "support/netns.h"

namespace {

int listener(sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd, 8), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

// A connection whose client side vanished without a word (no FIN, no reset), as after a
// silent drop: the server still holds it. Returns the server's socket and the client's ends.
struct HalfOpen {
  int serverFd = -1;
  quarvel::TcpEnds clientEnds;
  bool made = false;
};
HalfOpen halfOpen(int lfd, const sockaddr_in& addr) {
  HalfOpen h;
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A port of its own, as the agent's connections have: connect would share one with other
  // connections of the machine, which keep it from being bound again.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  EXPECT_EQ(bind(c, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  if (connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return h;
  h.serverFd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_TRUE(quarvel::tcpEndsOf(c, h.clientEnds));
  // Repair mode lets a socket go without telling the peer (needs CAP_NET_ADMIN).
  int one = 1;
  h.made = setsockopt(c, SOL_TCP, TCP_REPAIR, &one, sizeof one) == 0;
  close(c);
  return h;
}

// Runs body in a network namespace of its own with its loopback up: the ports these tests free
// and bind again are not taken by other tests' connections in between.
void onOwnLoopback(const std::function<void()>& body) {
  std::string why;
  bool entered = testsupport::inNewNetns(
      [&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ifr.ifr_flags = IFF_UP;
        bool up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        close(fd);
        ASSERT_TRUE(up) << std::strerror(errno);
        body();
      },
      &why);
  if (!entered) body();  // not permitted: on the machine's loopback
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

void dropsTheConnectionItStillHeld() {
  sockaddr_in addr;
  int lfd = listener(addr);
  HalfOpen h = halfOpen(lfd, addr);
  if (!h.made) GTEST_SKIP() << "TCP_REPAIR needs CAP_NET_ADMIN";
  EXPECT_FALSE(readable(h.serverFd, 200)) << "the server noticed the silent end by itself";

  quarvel::Error err = quarvel::resetAbandoned(h.clientEnds);
  EXPECT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(readable(h.serverFd, 3000));
  char b;
  EXPECT_EQ(recv(h.serverFd, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // The SYN made no new connection on the way.
  EXPECT_FALSE(readable(lfd, 300));
  close(h.serverFd);
  close(lfd);
}

TEST(ResetAbandoned, TheGatewayDropsTheConnectionItStillHeld) { onOwnLoopback(dropsTheConnectionItStillHeld); }

void harmlessWhenTheGatewayHadAlreadyLetGo() {
  sockaddr_in addr;
  int lfd = listener(addr);
  HalfOpen h = halfOpen(lfd, addr);
  if (!h.made) GTEST_SKIP() << "TCP_REPAIR needs CAP_NET_ADMIN";
  // It closed its side with a reset, as a gateway does once it has given up on a client.
  linger hard{1, 0};
  setsockopt(h.serverFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(h.serverFd);

  quarvel::Error err = quarvel::resetAbandoned(h.clientEnds);
  EXPECT_TRUE(err.ok()) << err.text();
  // On loopback the handshake can finish before the SYN's socket is closed; a connection that
  // reaches the listener is reset, never left open.
  if (readable(lfd, 300)) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readable(fd, 1000));
    char b;
    EXPECT_LE(recv(fd, &b, 1, 0), 0);
    close(fd);
  }
  close(lfd);
}

TEST(ResetAbandoned, HarmlessWhenTheGatewayHadAlreadyLetGo) { onOwnLoopback(harmlessWhenTheGatewayHadAlreadyLetGo); }

TEST(ResetAbandoned, FailsWhenTheAddressIsGone) {
  quarvel::TcpEnds ends;
  auto* local = reinterpret_cast<sockaddr_in*>(&ends.local);
  auto* remote = reinterpret_cast<sockaddr_in*>(&ends.remote);
  local->sin_family = remote->sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.77", &local->sin_addr);  // not on this machine
  local->sin_port = htons(40000);
  inet_pton(AF_INET, "127.0.0.1", &remote->sin_addr);
  remote->sin_port = htons(22);
  ends.size = sizeof(sockaddr_in);
  quarvel::Error err = quarvel::resetAbandoned(ends);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.sysErrno(), EADDRNOTAVAIL) << err.text();
}

}  // namespace
