// Capture inside the real relay: many keep-alive connections through sshd with bodies beyond
// the channel windows and the capture limit, to a local service that reads slowly so the relay
// has to hold bytes back. The relayed bytes stay exact and every exchange is captured with its
// full sizes, each byte once.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "inspect/capture_hub.h"
#include "inspect/exchange_json.h"
#include "inspect/inspect_fixture.h"
#include "tunnel/link_fixture.h"

namespace {

using inspecttest::Client;
using inspecttest::RawService;

TEST(RelayCapture, RelayedBytesStayExactAndEveryExchangeIsCaptured) {
  RawService echo([](const RawService::Request& r) { return inspecttest::httpResponse(200, r.body); }, true);
  linktest::LinkFixture f;
  auto store = std::make_shared<quarvel::ExchangeStore>();
  f.app.taps = quarvel::captureTaps(std::make_shared<quarvel::CaptureHub>(store, nullptr));
  auto t = f.addTunnel("127.0.0.1", echo.port());
  ASSERT_TRUE(f.startListening({t.get()})) << f.note();

  constexpr int kConns = 24, kPerConn = 3;
  auto bodyFor = [](int conn, int i) {
    // Mostly small, some beyond the capture limit, the channel windows (2 MiB) and what the
    // relay's socket buffers (4 MiB at most here), so the relay has to hold bytes back.
    size_t size = (conn + i) % 8 == 0 ? 6 * 1024 * 1024 + size_t(conn) : 1 + size_t(conn * 7919 + i * 104729) % 300000;
    return linktest::randomBytes(size, unsigned(conn * 10 + i));
  };
  std::vector<std::future<int>> exact;
  for (int c = 0; c < kConns; ++c) {
    exact.push_back(std::async(std::launch::async, [&, c] {
      Client client(t->remotePort);
      int ok = 0;
      for (int i = 0; i < kPerConn; ++i) {
        std::string body = bodyFor(c, i);
        std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
        std::string answer = client.roundTrip("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
        ok += answer == inspecttest::httpResponse(200, body);
      }
      return ok;
    }));
  }
  int ok = 0;
  for (auto& e : exact) ok += e.get();
  EXPECT_EQ(ok, kConns * kPerConn);

  ASSERT_TRUE(linktest::eventually([&] { return store->size() == size_t(kConns * kPerConn); }, 10000)) << store->size();
  std::map<std::string, std::shared_ptr<const quarvel::Exchange>> byPath;
  for (const auto& e : store->newest(quarvel::ExchangeStore::kMaxExchanges)) {
    if (e->request) byPath[e->request->path] = e;
  }
  for (int c = 0; c < kConns; ++c) {
    for (int i = 0; i < kPerConn; ++i) {
      std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
      SCOPED_TRACE(path);
      auto it = byPath.find(path);
      ASSERT_NE(it, byPath.end());
      const quarvel::Exchange& e = *it->second;
      ASSERT_TRUE(e.response.has_value());
      std::string body = bodyFor(c, i);
      for (const quarvel::CapturedBody* b : {&e.request->body, &e.response->body}) {
        EXPECT_EQ(b->size, int64_t(body.size()));
        EXPECT_TRUE(b->bytes == body.substr(0, quarvel::CapturedBody::kLimit));
        EXPECT_EQ(b->truncated, body.size() > quarvel::CapturedBody::kLimit);
      }
      EXPECT_EQ(e.conn.tunnel, t->name);
      EXPECT_EQ(e.conn.originAddress, "127.0.0.1");
    }
  }
}

}  // namespace
