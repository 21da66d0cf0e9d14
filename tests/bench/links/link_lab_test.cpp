// The link lab itself, end to end: real namespaces, the real linkwire, TCP across it.
#include "support/link_lab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LinkLab;
using Clock = std::chrono::steady_clock;

sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Running, not merely a zombie waiting for whoever inherited it to reap it.
bool running(pid_t pid) {
  std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(within.count())) == 1;
}

class LinkLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LinkLab::available()) GTEST_SKIP() << "needs root and the lab's programs";
  }

  // A listener on the gateway side and a client connected to it across the link.
  struct Pair {
    int listener = -1, client = -1, server = -1;
    ~Pair() {
      for (int fd : {listener, client, server}) {
        if (fd >= 0) close(fd);
      }
    }
  };
  void connectAcross(LinkLab& lab, Pair& p) {
    p.listener = lab.gatewaySocket(SOCK_STREAM);
    ASSERT_GE(p.listener, 0);
    auto at = address(LinkLab::kGatewayAddr, 7001);
    int one = 1;
    setsockopt(p.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(p.listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(p.listener, 4), 0);
    p.client = lab.clientSocket(SOCK_STREAM);
    ASSERT_GE(p.client, 0);
    ASSERT_EQ(connect(p.client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
    p.server = accept(p.listener, nullptr, nullptr);
    ASSERT_GE(p.server, 0);
  }
};

// The delay is really there, end to end: a byte and its answer take at least the round trip.
TEST_F(LinkLabTest, ARoundTripTakesAtLeastTheSetDelay) {
  LinkLab lab({"--rtt-ms", "60"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  Pair p;
  connectAcross(lab, p);
  char c = 'x';
  auto t0 = Clock::now();
  ASSERT_EQ(write(p.client, &c, 1), 1);
  ASSERT_TRUE(readable(p.server, 10s));
  ASSERT_EQ(read(p.server, &c, 1), 1);
  ASSERT_EQ(write(p.server, &c, 1), 1);
  ASSERT_TRUE(readable(p.client, 10s));
  EXPECT_GE(Clock::now() - t0, 60ms);
}

// A dropped link is a black hole: nothing arrives, nothing is acknowledged, no error or reset
// comes back; after the restore the same connection carries on.
TEST_F(LinkLabTest, ADroppedLinkIsSilentAndTheConnectionSurvivesTheRestore) {
  LinkLab lab({"--rtt-ms", "10"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  Pair p;
  connectAcross(lab, p);
  ASSERT_TRUE(lab.drop()) << lab.error();
  ASSERT_EQ(write(p.client, "ping", 4), 4);
  EXPECT_FALSE(readable(p.server, 1500ms));
  int unacked = 0, err = 0;
  socklen_t len = sizeof err;
  ASSERT_EQ(ioctl(p.client, SIOCOUTQ, &unacked), 0);
  EXPECT_EQ(unacked, 4) << "the bytes must still wait for an acknowledgement";
  ASSERT_EQ(getsockopt(p.client, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(readable(p.client, 0ms)) << "no reset, no end of stream";

  ASSERT_TRUE(lab.restore()) << lab.error();
  ASSERT_TRUE(readable(p.server, 30s));  // the next retransmission gets through
  char buf[8] = {};
  EXPECT_EQ(read(p.server, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
}

// Moving the client to another address: new connections come from it.
TEST_F(LinkLabTest, ReaddressMovesTheClientToTheNewAddress) {
  LinkLab lab({"--rtt-ms", "2"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_TRUE(lab.readdress("10.213.0.7")) << lab.error();
  Pair p;
  connectAcross(lab, p);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(getpeername(p.server, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "10.213.0.7");
}

// Taking a lab down ends what runs in it and leaves no namespace or state behind.
TEST_F(LinkLabTest, DownLeavesNothingBehind) {
  std::string name, clientNs;
  pid_t sleeper = -1;
  {
    LinkLab lab;
    ASSERT_TRUE(lab.ok()) << lab.error();
    name = lab.name();
    testsupport::Child c(lab.onClient({"/bin/sh", "-c", "sleep 600 & echo $!; wait"}), {});
    ASSERT_TRUE(c.waitForOutput("\n", 10s));
    sleeper = std::stoi(c.out());
    ASSERT_TRUE(running(sleeper));
  }
  EXPECT_FALSE(running(sleeper)) << "a process of the lab outlived it";
  for (const char* side : {"c", "w", "g"}) {
    EXPECT_NE(access(("/run/netns/qlab-" + name + "-" + side).c_str(), F_OK), 0) << side;
  }
  EXPECT_NE(access(("/run/quarvel-lab/" + name).c_str(), F_OK), 0);
}

}  // namespace
