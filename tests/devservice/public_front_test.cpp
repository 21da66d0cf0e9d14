/*
 * These tests check that PublicFront routes a request by the first label of a "*.localhost" Host
 * header to the port returned by a lookup callback, and relays bytes unchanged in both directions.
 * The fixture starts an app with three routes and takes a port for the "dead" label. It then opens
 * the front on a kernel-chosen port and runs it, so each test talks to it through front.port().
 * The lookup returns 0 for every unrouted label, and the tests expect those hosts to get 404. The
 * "dead" port is expected to give 502.
 */
#include "public_front.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "devservice/http_call.h"
#include "loopback_ports.h"
#include "support/http_app.h"

namespace devservice {
namespace {

// Only a single label directly before "localhost" counts, lowercased and with any port dropped.
// Nested labels, a bare or empty label, other domains, IP literals, text after "localhost" and an
// empty Host all give "".
TEST(PublicFront, HostLabel) {
  const std::map<std::string, std::string> cases = {
      {"web.localhost:8080", "web"}, {"WEB.LocalHost", "web"}, {"12.localhost", "12"},
      {"a.b.localhost:8080", ""},    {"localhost:8080", ""},   {".localhost", ""},
      {"web.example.com", ""},       {"127.0.0.1:8080", ""},   {"[::1]:8080", ""},
      {"web.localhost.evil", ""},    {"", ""},
  };
  for (const auto& [host, label] : cases) EXPECT_EQ(hostLabel(host), label) << host;
}

// A deterministic pattern, so a byte lost or swapped in the relay shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Byte i is (7*i + i/251) mod 256: byte 1 is 7, and byte 251 is (1757 + 1) mod 256 = 222. The
  // i/251 term shifts the sequence every 251 bytes, so it does not simply repeat every 256.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xff);
  return s;
}

class PublicFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 3 << 20 is 3145728 bytes, so the relay must move many reads' worth of data.
      res.set_content(pattern(3 << 20), "application/octet-stream");
    });
    app.http.Post("/check", [](const httplib::Request& req, httplib::Response& res) {
      // The upload is compared against the same pattern, so any lost or reordered byte answers
      // "damaged" instead of failing silently.
      res.set_content(req.body == pattern(3 << 20) ? "intact" : "damaged", "text/plain");
    });
    app.http.Get("/host", [](const httplib::Request& req, httplib::Response& res) {
      // Echoes the Host header as received, which shows whether the relay rewrote it.
      res.set_content(req.get_header_value("Host"), "text/plain");
    });
    appPort = app.start();
    // This port is kept distinct from appPort and is what the "dead" label routes to; the tests
    // expect 502 from it.
    deadPort = freeLoopbackPort({appPort});
    // Port 0 lets the kernel pick the port, and the tests read it back through front.port(); run()
    // is called only after listen succeeded.
    quarvel::Error err = front.listen(0);
    ASSERT_TRUE(err.ok()) << err.text();
    front.run();
  }

  void TearDown() override {
    // Stopped in the reverse order of SetUp.
    front.stop();
    app.stop();
  }

  // Sends a POST when a body is given and a GET otherwise, always with the given Host header.
  devtest::Reply get(const std::string& host, const std::string& path, const std::string& body = "") {
    return devtest::call(front.port(), body.empty() ? "GET" : "POST", path, body,
                         {{"Host", host}, {"Content-Type", "application/octet-stream"}});
  }

  testsupport::HttpApp app;
  int appPort = 0;
  int deadPort = 0;
  // Atomic because a test sets it while the front is already running, and the lookup may read it
  // from another thread.
  std::atomic<int> rawPort{0};
  // Maps "app" and "7" to the app, "raw" to rawPort and "dead" to deadPort; any other label gets
  // 0.
  PublicFront front{[this](const std::string& label) {
    if (label == "app" || label == "7") return appPort;
    if (label == "raw") return rawPort.load();
    return label == "dead" ? deadPort : 0;
  }};
};

TEST_F(PublicFrontTest, RelaysBothDirectionsByteExactToTheRoutedPort) {
  // The ":8080" in Host plays no part in routing; only the label "app" picks appPort.
  devtest::Reply r = get("app.localhost:8080", "/big");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == pattern(3 << 20)) << "download damaged, " << r.body.size() << " bytes";
  // A numeric label routes like any other, here with a 3 MiB upload.
  EXPECT_EQ(get("7.localhost", "/check", pattern(3 << 20)).body, "intact");
  // The request goes through unchanged, Host header included.
  EXPECT_EQ(get("App.localhost:8080", "/host").body, "App.localhost:8080");
}

TEST_F(PublicFrontTest, UnknownHostsAndAbsentAgentsGetAnErrorPage) {
  EXPECT_EQ(get("other.localhost", "/host").status, 404);
  EXPECT_EQ(get("127.0.0.1", "/host").status, 404);
  EXPECT_EQ(get("dead.localhost", "/host").status, 502);
  // A request with no Host header at all is expected to be answered 404 by the front itself.
  std::string noHost = devtest::rawExchange(front.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(noHost.rfind("HTTP/1.1 404", 0), 0u) << noHost;
  // One header line of 20000 bytes, never ended by a blank line, is expected to be refused with
  // 431 rather than waited on.
  std::string hugeHead = devtest::rawExchange(front.port(), "GET / HTTP/1.1\r\nX: " + std::string(20000, 'x'));
  EXPECT_EQ(hugeHead.rfind("HTTP/1.1 431", 0), 0u) << hugeHead.substr(0, 80);
}

// Serves one connection: reads the request up to the visitor's end of stream, then answers
// with what it read, so an answer proves the half-close was passed on.
class ReadToEndServer {
 public:
  // Binds loopback port 0 and reads the kernel's choice back with getsockname. The serving thread
  // starts last, after port is known.
  ReadToEndServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(0);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  // The join returns once serveOne finishes, which its 5-second poll limits keep bounded.
  ~ReadToEndServer() {
    thread_.join();
    close(fd_);
  }
  int port = 0;

 private:
  void serveOne() {
    pollfd p{fd_, POLLIN, 0};
    // Gives up after 5 seconds without a connection and sends no reply, so a route that never
    // arrives fails the test instead of hanging it.
    if (poll(&p, 1, 5000) != 1) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buf[4096];
    ssize_t n;
    pollfd q{c, POLLIN, 0};
    while (poll(&q, 1, 5000) == 1 && (n = recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    // The reply body is exactly what was read, with a matching Content-Length.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(got.size()) + "\r\n\r\n" + got;
    // MSG_NOSIGNAL makes a peer that has already closed give an error instead of SIGPIPE.
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(c);
  }
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(PublicFrontTest, AnswerStillArrivesAfterTheVisitorHalfCloses) {
  ReadToEndServer server;
  // Set before the request so that the "raw" label resolves to this server.
  rawPort = server.port;
  const std::string request = "GET / HTTP/1.1\r\nHost: raw.localhost\r\n\r\n";
  std::string reply = devtest::rawExchange(front.port(), request);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  // Everything after the header end must equal the request byte for byte. This proves the request
  // reached the server unchanged and that its end of stream did too.
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), request);
}

}  // namespace
}  // namespace devservice
