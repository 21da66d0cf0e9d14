/*
 * Checks the dashboard's terminal and network helpers against real kernel objects: a loopback TCP
 * listener for probeLocal and canConnect, a pseudo-terminal and /dev/null for termSize, and a pipe
 * that captures what draw writes. withStdout rebinds descriptor 1 for the length of one call, so
 * helpers that query or write standard output can be pointed at any of these. The cache test ages
 * a ProbeCache by moving probedAt.mono back instead of sleeping.
 */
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
  // A value of -1 means closed; closeNow and the destructor both check it, so closing twice does
  // nothing.
  int fd = -1;
  int port = 0;
  explicit Listener(int backlog = 16) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zero-initialised address leaves port 0, so the kernel picks a free port, which
    // getsockname then reads back into port.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { closeNow(); }
  // Resetting fd lets a test close the listener early, so later connects are refused, without the
  // destructor closing a descriptor number that may be reused by then.
  void closeNow() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

TEST(ProbeLocal, CachesAnswersUntilTheCacheIsOlderThanFourSeconds) {
  ProbeCache cache;
  Listener l;
  std::string target = "127.0.0.1:" + std::to_string(l.port);
  EXPECT_TRUE(probeLocal(cache, target));
  // With the listener gone a fresh probe would fail, so a true answer here can only come from the
  // cache.
  l.closeNow();
  EXPECT_TRUE(probeLocal(cache, target)) << "answered from the cache";

  // 3900 ms is under the 4 s limit, so the cached answer holds; adding 200 ms makes 4100 ms, the
  // cache is stale, and the new probe hits the closed port.
  cache.probedAt.mono -= std::chrono::milliseconds(3900);
  EXPECT_TRUE(probeLocal(cache, target)) << "still within 4 s";
  cache.probedAt.mono -= std::chrono::milliseconds(200);
  EXPECT_FALSE(probeLocal(cache, target));
}

TEST(CanConnect, AddressForms) {
  Listener l;
  std::string port = std::to_string(l.port);
  // Accepted forms are host:port, a host name, and a bracketed address; a stray bracket, a missing
  // port and port 0 are rejected.
  EXPECT_TRUE(canConnect("127.0.0.1:" + port, 300 * kMillisecond));
  EXPECT_TRUE(canConnect("localhost:" + port, 300 * kMillisecond));
  EXPECT_TRUE(canConnect("[127.0.0.1]:" + port, 300 * kMillisecond));
  EXPECT_FALSE(canConnect("[127.0.0.1]]:" + port, 300 * kMillisecond));
  EXPECT_FALSE(canConnect("127.0.0.1", 300 * kMillisecond));
  EXPECT_FALSE(canConnect("127.0.0.1:0", 300 * kMillisecond));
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
  // The connects are non-blocking so this loop cannot hang itself, and none is ever accepted, so
  // they stay in the queue.
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(canConnect("127.0.0.1:" + std::to_string(l.port), 300 * kMillisecond));
  // A limit of 2 s, well above the 300 ms timeout, shows canConnect gives up on its own timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  for (int fd : fillers) close(fd);
}

// Runs f with standard output pointed at fd.
template <typename F>
auto withStdout(int fd, F f) {
  // Flushing first keeps stdio output buffered before the call from landing in fd; the saved
  // duplicate restores the real stdout afterwards.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  // f must return a value, since its result is stored and handed back.
  auto result = f();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return result;
}

ScreenSize termSizeOn(int fd) { return withStdout(fd, [] { return termSize(); }); }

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

  // /dev/null is not a terminal, so the same 100 by 30 fallback applies.
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ScreenSize size = termSizeOn(devnull);
  close(devnull);
  EXPECT_EQ(size.width, 100);
  EXPECT_EQ(size.height, 30);
}

TEST(Draw, OneWholeFrameAndNothingOnceQuitIsSet) {
  App app;
  Terminal term;
  ProbeCache cache;
  app.cmdline = "quarvel";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  withStdout(p[1], [&] {
    draw(app, term, cache);
    // quit is set between the two draws, so only the first one writes anything.
    app.quit.set();
    draw(app, term, cache);
    return 0;
  });
  close(p[1]);
  std::string out;
  char buf[4096];
  // read returns 0 only because the write end was closed above; otherwise this loop would block.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(p[0]);

  EXPECT_EQ(out.rfind("\033[H", 0), 0u);
  EXPECT_EQ(out.find("\033[H", 1), std::string::npos) << "one frame only";
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 29u) << "30 rows without a terminal, the last without a line end";
  // The 14 bytes are the background colour sequence followed by erase-below.
  EXPECT_EQ(out.substr(out.size() - 14), "\033[48;5;234m\033[J");
}

}  // namespace
}  // namespace quarvel
