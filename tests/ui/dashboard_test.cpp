#include <arpa/inet.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "state/app.h"
#include "ui/dashboard.h"
#include "ui/dial.h"

namespace quarvel {
namespace {

// A TCP listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int backlog = 16) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { closeNow(); }
  void closeNow() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

TEST(ProbeLocal, CachesAnswersUntilTheCacheIsOlderThanFourSeconds) {
  App app;
  Listener l;
  std::string target = "127.0.0.1:" + std::to_string(l.port);
  EXPECT_TRUE(probeLocal(app, target));
  l.closeNow();
  EXPECT_TRUE(probeLocal(app, target)) << "answered from the cache";

  app.probedAt.mono -= std::chrono::milliseconds(3900);
  EXPECT_TRUE(probeLocal(app, target)) << "still within 4 s";
  app.probedAt.mono -= std::chrono::milliseconds(200);
  EXPECT_FALSE(probeLocal(app, target));
}

TEST(CanConnect, AddressForms) {
  Listener l;
  std::string port = std::to_string(l.port);
  EXPECT_TRUE(canConnect("127.0.0.1:" + port, 300 * kMillisecond));
  EXPECT_TRUE(canConnect("localhost:" + port, 300 * kMillisecond));
  EXPECT_TRUE(canConnect(":" + port, 300 * kMillisecond)) << "empty host is this machine";
  EXPECT_FALSE(canConnect("[127.0.0.1]]:" + port, 300 * kMillisecond));
  EXPECT_FALSE(canConnect("127.0.0.1", 300 * kMillisecond));
  l.closeNow();
  EXPECT_FALSE(canConnect("127.0.0.1:" + port, 300 * kMillisecond));
}

TEST(CanConnect, GivesUpOnAListenerThatNeverAnswers) {
  // A full accept queue makes the kernel drop further SYNs, so connecting hangs.
  Listener l(0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(l.port));
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(canConnect("127.0.0.1:" + std::to_string(l.port), 300 * kMillisecond));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  for (int fd : fillers) close(fd);
}

// termSize with standard output pointed at fd for the duration of the call.
ScreenSize termSizeOn(int fd) {
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  ScreenSize size = termSize();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return size;
}

TEST(TermSize, TerminalSizeElseHundredByThirty) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct Case {
    unsigned short cols, rows;
    int width, height;
  } cases[] = {{120, 40, 120, 40}, {1, 1, 1, 1}, {0, 0, 100, 30}, {80, 0, 100, 30}, {0, 24, 100, 30}};
  for (const auto& c : cases) {
    winsize ws{c.rows, c.cols, 0, 0};
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
    ScreenSize size = termSizeOn(slave);
    EXPECT_EQ(size.width, c.width) << c.cols << "x" << c.rows;
    EXPECT_EQ(size.height, c.height) << c.cols << "x" << c.rows;
  }
  close(master);
  close(slave);

  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ScreenSize size = termSizeOn(devnull);
  close(devnull);
  EXPECT_EQ(size.width, 100);
  EXPECT_EQ(size.height, 30);
}

}  // namespace
}  // namespace quarvel
