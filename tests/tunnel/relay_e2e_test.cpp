#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "tunnel/link_fixture.h"

namespace {

using linktest::LinkFixture;
using linktest::LocalService;

using namespace std::chrono_literals;

int64_t requestsOf(quarvel::Tunnel& t) { return t.requests.load(); }

TEST(RelayE2E, HttpRequestReachesTheLocalServiceAndIsCounted) {
  LinkFixture f;
  LocalService http(LocalService::Mode::Http);
  auto t = f.addTunnel("127.0.0.1", http.port());
  ASSERT_TRUE(f.startListening({t.get()})) << f.note();

  std::string req = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string resp = linktest::exchange(t->remotePort, req);
  std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(resp, one + one);  // the half-close still lets both answers through

  ASSERT_TRUE(linktest::eventually([&] { return f.app.metrics.snapshot(0).open == 0; }, 5000));
  EXPECT_EQ(requestsOf(*t), 1);  // one connection, two requests
  EXPECT_EQ(t->bytesIn.load(), int64_t(req.size()));
  EXPECT_EQ(t->bytesOut.load(), int64_t(resp.size()));
  EXPECT_EQ(f.app.metrics.snapshot(0).total, 1);
  // Both exchanges reached the sniffers, paired in order.
  auto log = f.app.metrics.snapshot(10).log;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/a");
  EXPECT_EQ(log[1].path, "/b");
  EXPECT_EQ(log[1].tunnel, t->name);
  EXPECT_EQ(log[1].status, 200);
}

TEST(RelayE2E, ConcurrentConnectionsComeBackByteExact) {
  LinkFixture f;
  LocalService echo(LocalService::Mode::Echo);
  auto t = f.addTunnel("127.0.0.1", echo.port());
  ASSERT_TRUE(f.startListening({t.get()})) << f.note();

  constexpr int kConns = 200;
  std::vector<std::string> payloads;
  int64_t total = 0;
  for (int i = 0; i < kConns; ++i) {
    // Mostly small, some beyond the channel windows (2 MiB).
    size_t size = i % 50 == 0 ? 3 * 1024 * 1024 + i : 1 + size_t(i) * 997;
    payloads.push_back(linktest::randomBytes(size, unsigned(i)));
    total += int64_t(size);
  }
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kConns; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return linktest::exchange(t->remotePort, payloads[size_t(i)], 60000);
    }));
  }
  int exact = 0;
  for (int i = 0; i < kConns; ++i) exact += results[size_t(i)].get() == payloads[size_t(i)];
  EXPECT_EQ(exact, kConns);

  ASSERT_TRUE(linktest::eventually([&] { return f.app.metrics.snapshot(0).open == 0; }, 10000));
  EXPECT_EQ(requestsOf(*t), kConns);
  EXPECT_EQ(t->bytesIn.load(), total);
  EXPECT_EQ(t->bytesOut.load(), total);
  EXPECT_EQ(f.app.metrics.snapshot(0).total, kConns);
}

// Beyond the gateway's 2 MiB channel window with room to spare.
constexpr size_t kPastTheWindow = 4 << 20;

// A local service for one connection that answers with more than the gateway's window and every
// buffer on the way can hold while the client reads nothing; once nothing moves any more it
// reports how far it got, waits for the go, and ends the connection.
class FloodingService {
 public:
  enum class End { Reset, Close };
  struct Stall {
    size_t written = 0;  // bytes its send() took
    bool ok = false;     // the writes stalled with room left in the body
  };

  FloodingService(End end, const std::string& body) : end_(end), body_(body) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Small segments and a small receive buffer keep the relay's send buffer small, so a request
    // the service never reads soon backs up into the relay itself.
    int small = 16 * 1024, segment = 1024;
    setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(listenFd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listenFd_, 4);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FloodingService() {
    if (!gone_) go_.set_value();
    thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  std::future<Stall>& stalled() { return stalled_; }
  // Ends the connection; the future gives the bytes that had left the service by then.
  std::future<size_t> end() {
    gone_ = true;
    go_.set_value();
    return ended_.get_future();
  }

 private:
  void run() {
    Stall st;
    pollfd p{listenFd_, POLLIN, 0};
    int fd = poll(&p, 1, 10000) == 1 ? accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
      stalledPromise_.set_value(st);
      ended_.set_value(0);
      return;
    }
    // A close with unread bytes would go out as a reset: read the request to its end first.
    if (end_ == End::Close) drainUntilEof(fd);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    st = flood(fd);
    stalledPromise_.set_value(st);
    goFuture_.wait();
    int unsent = 0;
    ioctl(fd, SIOCOUTQ, &unsent);
    if (end_ == End::Reset) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ended_.set_value(st.written - size_t(unsent));
    } else {
      ended_.set_value(st.written);  // a close still delivers what it holds
    }
    close(fd);
  }

  static void drainUntilEof(int fd) {
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1 && recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  // Writes until send() has refused for a while and the socket's unsent count stays put.
  Stall flood(int fd) {
    Stall st;
    int lastUnsent = -1;
    auto still = std::chrono::steady_clock::now();
    auto deadline = still + 30s;
    while (st.written < body_.size() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = send(fd, body_.data() + st.written, body_.size() - st.written, MSG_NOSIGNAL);
      if (n > 0) {
        st.written += size_t(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 50);
      int unsent = 0;
      ioctl(fd, SIOCOUTQ, &unsent);
      auto now = std::chrono::steady_clock::now();
      if (unsent != lastUnsent) {
        lastUnsent = unsent;
        still = now;
      } else if (now - still > 500ms && st.written > kPastTheWindow) {
        // A relay starved of CPU can pause for a while before the window is full: only a
        // stall past it counts.
        st.ok = true;
        break;
      }
    }
    return st;
  }

  End end_;
  const std::string& body_;
  int listenFd_ = -1;
  int port_ = 0;
  std::promise<Stall> stalledPromise_;
  std::future<Stall> stalled_ = stalledPromise_.get_future();
  std::promise<void> go_;
  bool gone_ = false;
  std::shared_future<void> goFuture_ = go_.get_future().share();
  std::promise<size_t> ended_;
  std::thread thread_;
};

// Reads until the peer closes or the time is up.
std::string readToEnd(int fd, int timeoutMs) {
  std::string in;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  return in;
}

// The local service fills the gateway's window and every buffer behind it while the client reads
// nothing, then ends its connection. Whatever had left the service must reach the client once it
// reads, byte for byte and in order, before the relay gives up the connection.
TEST(RelayE2E, ResponseBytesStuckBehindTheWindowOutliveTheLocalSidesEnd) {
  const std::string body = linktest::randomBytes(48 << 20, 7);
  struct Case {
    const char* name;
    FloodingService::End end;
    size_t request;  // bytes the client sends; the service reads them only before a close
    bool halfClose;  // the client half-closes after its request
  };
  const Case cases[] = {
      // The service never takes the request, so the relay still has request bytes to write when
      // the reset comes. Little enough for the gateway to have read all of it by then: a socket
      // closed with unread bytes would reset the client's connection on the gateway's side too.
      {"reset while the relay holds request bytes", FloodingService::End::Reset, 1 << 20, false},
      {"reset after a short request", FloodingService::End::Reset, 100, false},
      // The relay passed the half-close on, so the local socket hangs up once the service closes.
      {"close after the client half-closed", FloodingService::End::Close, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkFixture f;
    FloodingService svc(c.end, body);
    auto t = f.addTunnel("127.0.0.1", svc.port());
    ASSERT_TRUE(f.startListening({t.get()})) << f.note();
    int fd = linktest::connectTo(t->remotePort);
    ASSERT_GE(fd, 0);
    // The send gives up once it has waited a second for room.
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string request = linktest::randomBytes(c.request, 1);
    ASSERT_GT(send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
    if (c.halfClose) shutdown(fd, SHUT_WR);

    ASSERT_EQ(svc.stalled().wait_for(30s), std::future_status::ready);
    auto st = svc.stalled().get();
    ASSERT_TRUE(st.ok) << "the service's writes never stalled; written " << st.written;
    ASSERT_GT(st.written, kPastTheWindow);
    auto ended = svc.end();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    size_t sent = ended.get();

    std::string got = readToEnd(fd, 30000);
    close(fd);
    auto diff = std::mismatch(got.begin(), got.end(), body.begin());
    EXPECT_TRUE(diff.first == got.end())
        << "not the service's bytes in order from offset " << (diff.first - got.begin());
    EXPECT_EQ(got.size(), sent);
    ASSERT_TRUE(linktest::eventually([&] { return f.app.metrics.snapshot(0).open == 0; }, 10000));
    EXPECT_EQ(t->bytesOut.load(), int64_t(got.size()));
  }
}

// Reads until the peer closes or nothing has come for `quiet` (at most two minutes in all).
std::string readUntilQuiet(int fd, std::chrono::milliseconds quiet) {
  std::string in;
  char buf[65536];
  auto start = std::chrono::steady_clock::now();
  auto last = start;
  while (std::chrono::steady_clock::now() - last < quiet && std::chrono::steady_clock::now() - start < 120s) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    last = std::chrono::steady_clock::now();
  }
  return in;
}

// Keys renewed every 256 KiB, by either side. While a renewal the gateway started runs, the
// channel takes no bytes whatever its window says; while one the agent's libssh started runs,
// libssh takes every write into a queue of its own and the agent must stop handing it bytes.
// Either way a download must carry on, in order, once the new keys are in.
TEST(RelayE2E, ADownloadOutlastsKeyRenewals) {
  const std::string body = linktest::randomBytes(32 << 20, 11);
  struct Case {
    const char* who;
    bool gatewayRenews;
  } cases[] = {{"the gateway renews", true}, {"the agent renews", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    LinkFixture f([&](devservice::GatewayOptions& o) {
      if (c.gatewayRenews) o.rekeyLimit = "256K";
    });
    if (!c.gatewayRenews) f.app.cfg.sshRekeyBytes = 256 << 10;
    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(listenFd, 4), 0);
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    std::thread service([&] {
      pollfd p{listenFd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval limit{30, 0};  // a stalled relay must not hold the test forever
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      for (size_t off = 0; off < body.size();) {
        ssize_t n = send(fd, body.data() + off, body.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      close(fd);
    });
    auto t = f.addTunnel("127.0.0.1", port);
    ASSERT_TRUE(f.startListening({t.get()})) << f.note();
    int fd = linktest::connectTo(t->remotePort);
    ASSERT_GE(fd, 0);
    std::string got = readUntilQuiet(fd, 10s);
    close(fd);
    service.join();
    close(listenFd);
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body.substr(0, got.size())) << "not the service's bytes in order";
  }
}

}  // namespace
