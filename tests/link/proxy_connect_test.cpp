#include "link/proxy_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/tinyproxy.h"
#include "tunnel/link_fixture.h"

namespace {

using namespace std::chrono_literals;
using quarvel::ProxyFailure;
using quarvel::ProxyUrl;

ProxyUrl proxyAt(const std::string& url) {
  auto r = quarvel::parseProxyUrl(url);
  EXPECT_TRUE(r.ok()) << r.error().text();
  ProxyUrl p = r.ok() ? r.value() : ProxyUrl{};
  p.variable = "HTTPS_PROXY";
  return p;
}

// Reads what arrives within the limit, up to `want` bytes.
std::string readSome(int fd, size_t want, int limitMs = 5000) {
  std::string got;
  char buf[256];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// The gateway's real sshd behind a real tinyproxy.
struct ProxyConnectTest : ::testing::Test {
  void SetUp() override {
    if (!testsupport::haveTinyproxy()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
  }
  int gatewayPort() const { return f.gateway->port(); }
  linktest::LinkFixture f;
};

TEST_F(ProxyConnectTest, TunnelReachesTheGatewayWithNothingLost) {
  testsupport::Tinyproxy proxy({"", "", {gatewayPort()}});
  std::string why;
  ASSERT_TRUE(proxy.start(&why)) << why;
  auto r = quarvel::connectThroughProxy(proxyAt(proxy.url()), "127.0.0.1", gatewayPort(), 10s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.failure, ProxyFailure::none);
  EXPECT_EQ(readSome(r.fd, 8), "SSH-2.0-");
  EXPECT_TRUE(fcntl(r.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(r.fd, F_GETFL) & O_NONBLOCK);
  close(r.fd);
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(gatewayPort())), std::string::npos) << proxy.log();
}

TEST_F(ProxyConnectTest, BasicAuthentication) {
  testsupport::Tinyproxy proxy({"alice", "s3cret", {gatewayPort()}});
  std::string why;
  ASSERT_TRUE(proxy.start(&why)) << why;
  std::string hostPort = "127.0.0.1:" + std::to_string(proxy.port());

  // Percent-encoded in the URL, decoded on the wire.
  auto ok = quarvel::connectThroughProxy(proxyAt("http://alic%65:s%33cret@" + hostPort), "127.0.0.1", gatewayPort(), 10s);
  ASSERT_TRUE(ok.err.ok()) << ok.err.text();
  EXPECT_EQ(readSome(ok.fd, 8), "SSH-2.0-");
  close(ok.fd);

  auto wrong = quarvel::connectThroughProxy(proxyAt("http://alice:Wrongpass9@" + hostPort), "127.0.0.1", gatewayPort(), 10s);
  EXPECT_EQ(wrong.fd, -1);
  EXPECT_EQ(wrong.failure, ProxyFailure::credentialsRefused);
  EXPECT_EQ(wrong.err.text().rfind("proxy " + hostPort + " refused the user name and password from HTTPS_PROXY: HTTP/1.", 0), 0u)
      << wrong.err.text();
  EXPECT_EQ(wrong.err.text().find("Wrongpass9"), std::string::npos);

  auto none = quarvel::connectThroughProxy(proxyAt(proxy.url()), "127.0.0.1", gatewayPort(), 10s);
  EXPECT_EQ(none.failure, ProxyFailure::authRequired);
  EXPECT_EQ(none.err.text(), "proxy " + hostPort + " requires authentication: put user:password@ in HTTPS_PROXY");
}

TEST_F(ProxyConnectTest, RefusalsNameTheCause) {
  testsupport::Tinyproxy strict({"", "", {gatewayPort()}});
  testsupport::Tinyproxy open;
  std::string why;
  ASSERT_TRUE(strict.start(&why)) << why;
  ASSERT_TRUE(open.start(&why)) << why;
  int closedPort = linktest::freePort();
  struct Case {
    std::string proxy;
    int port;
    ProxyFailure failure;
    std::string text;
  } cases[] = {
      // A port the proxy does not allow.
      {strict.url(), gatewayPort() + 1, ProxyFailure::refused,
       "proxy 127.0.0.1:" + std::to_string(strict.port()) + " refused CONNECT 127.0.0.1:" +
           std::to_string(gatewayPort() + 1) + ": HTTP/1.1 403 Access violation"},
      // The proxy cannot reach the target.
      {open.url(), closedPort, ProxyFailure::refused,
       "proxy 127.0.0.1:" + std::to_string(open.port()) + " refused CONNECT 127.0.0.1:" +
           std::to_string(closedPort) + ": HTTP/1.1 500 Unable to connect"},
      // Nothing listens where the proxy should be.
      {"http://127.0.0.1:" + std::to_string(closedPort), gatewayPort(), ProxyFailure::unreachable,
       "proxy 127.0.0.1:" + std::to_string(closedPort) + " unreachable: Connection refused"},
  };
  for (const auto& c : cases) {
    auto r = quarvel::connectThroughProxy(proxyAt(c.proxy), "127.0.0.1", c.port, 10s);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(r.failure, c.failure) << r.err.text();
    EXPECT_EQ(r.err.text(), c.text);
  }
}

// A stand-in proxy that answers every CONNECT with fixed bytes, to show what a real one only
// does now and then: its answer and the tunnelled side's first bytes in one segment, silence,
// or something that is not HTTP.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string answer) : answer_(std::move(answer)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listenFd_, 4);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedProxy() {
    stop_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head = readSome(fd, 1);
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
      std::string more = readSome(fd, 1, 200);
      if (more.empty()) break;
      head += more;
    }
    if (!answer_.empty()) send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    while (!stop_) std::this_thread::sleep_for(10ms);  // holds the connection open
    close(fd);
  }
  std::string answer_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ProxyConnect, TakesOnlyTheAnswerHead) {
  ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\nSSH-2.0-Gateway\r\n");
  auto r = quarvel::connectThroughProxy(proxyAt(proxy.url()), "gw.example", 22, 5s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(readSome(r.fd, 17), "SSH-2.0-Gateway\r\n");
  close(r.fd);
}

TEST(ProxyConnect, SilenceAndNonsenseEndWithinTheLimit) {
  struct Case {
    std::string answer;
    std::string text;
  } cases[] = {
      {"", "did not answer the CONNECT for gw.example:22 in time"},
      {"SSH-2.0-NotAProxy\r\n\r\n", "did not answer in HTTP"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "requires authentication: put user:password@ in HTTPS_PROXY"},
      {"HTTP/1.0 502 Bad \x1b[31mGateway\r\n\r\n", "refused CONNECT gw.example:22: HTTP/1.0 502 Bad \\x1b[31mGateway"},
  };
  for (const auto& c : cases) {
    ScriptedProxy proxy(c.answer);
    auto start = std::chrono::steady_clock::now();
    auto r = quarvel::connectThroughProxy(proxyAt(proxy.url()), "gw.example", 22, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.fd, -1);
    EXPECT_NE(r.err.text().find(c.text), std::string::npos) << r.err.text();
  }
}

}  // namespace
