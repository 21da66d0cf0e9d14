#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "tunnel/link_fixture.h"

namespace {

using linktest::LinkFixture;
using linktest::LocalService;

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

}  // namespace
