/*
 * Tests for the inspector's JSON API, live event stream, self-contained page, and choice of
 * listening port. The fixture chains a capture path: `relayed` feeds one request and response
 * through a ConnectionCapture, whose Collect sink records the exchange in a CaptureHub backed by
 * an ExchangeStore. The Inspector serves that same hub, so each test captures first and then
 * queries the inspector over loopback. Replays are sent to LocalService, which records every
 * /hooks body it receives. Raw sockets stand in for httplib wherever exact Host/Origin headers
 * matter or an open stream must be read with bounded waits.
 */
#include "inspect/inspector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "inspect/exchange_json.h"
#include "support/http_app.h"

namespace quarvel {
namespace {

using nlohmann::json;

// A local service that notes what reaches it and answers with a chunked JSON body.
struct LocalService {
  LocalService() {
    // Only /hooks is routed, so captures aimed at other paths are replayed to a 404. Bodies are
    // recorded under the mutex because httplib handlers run on server threads while the test reads
    // `received()`.
    app.http.Post("/hooks", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu);
        bodies.push_back(req.body);
      }
      res.status = 202;
      // The answer is sent chunked in two writes, so a replay must reassemble a chunked response;
      // the later test expects the stored body to decode to {"ok":true}.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        sink.write("{\"ok\":", 6);
        sink.write("true}", 5);
        sink.done();
        return true;
      });
    });
    // `app.start()` returns the bound port, which `relayed` uses as the default destination for
    // replays.
    port = app.start();
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mu);
    // Returns a copy, so callers can compare or index it without holding the lock.
    return bodies;
  }
  testsupport::HttpApp app;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> bodies;
};

struct Collect final : ExchangeSink {
  explicit Collect(std::shared_ptr<CaptureHub> h) : hub(std::move(h)) {}
  // Every finished capture goes straight into the hub, which is what assigns the store's ids 1, 2,
  // 3… in capture order.
  void captured(Exchange e) override { hub->record(std::move(e)); }
  std::shared_ptr<CaptureHub> hub;
};

class InspectorTest : public ::testing::Test {
 protected:
  // Both range bounds are 0. Tests never assume a fixed port and always read the bound one back
  // from `inspector.port()`.
  void SetUp() override { ASSERT_TRUE(inspector.start({"127.0.0.1", 0, 0}).ok()); }

  // Captures one exchange as the relay would see it, aimed at the local service.
  void relayed(const std::string& request, const std::string& response, int localPort = 0) {
    // The last field is the address a replay dials. A nonzero `localPort` overrides LocalService,
    // which is how the stop test points a replay at a socket that never answers.
    ConnectionCapture c({1, "web", "203.0.113.5", 50000, "127.0.0.1", localPort ? localPort : service.port},
                        std::make_shared<Collect>(hub));
    // Request, then response, then `finish`. Tests query the store immediately after `relayed`
    // returns, so they rely on the exchange being recorded by then.
    c.request(request.data(), request.size());
    c.response(response.data(), response.size());
    c.finish();
  }

  void post(const std::string& path, const std::string& body) {
    // The fixed response's Content-Length of 2 matches its body "ok", so the response parses as
    // complete.
    relayed("POST " + path + " HTTP/1.1\r\nHost: demo.example\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", inspector.port());
    // A ten-second read limit makes a stalled inspector fail the test instead of hanging it. This
    // also covers the streaming GETs issued through this client.
    c.set_read_timeout(10, 0);
    return c;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(inspector.port()); }

  LocalService service;
  std::shared_ptr<ExchangeStore> store = std::make_shared<ExchangeStore>();
  std::shared_ptr<CaptureHub> hub = std::make_shared<CaptureHub>(store, nullptr);
  // Declared after `service`, `store` and `hub`, so it is built after them and destroyed first. It
  // never outlives the hub it serves.
  Inspector inspector{hub};
};

// Parsing without exceptions gives a null or discarded value for a failed request or non-JSON
// text. Checks like `contains("error")` then fail cleanly instead of throwing.
json body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

TEST_F(InspectorTest, ListsAndShowsExchanges) {
  post("/hooks", R"({"n":1})");
  post("/hooks", R"({"n":2})");
  post("/other", R"({"n":3})");
  auto cli = client();

  auto r = cli.Get("/api/exchanges");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  json list = body(r)["exchanges"];
  ASSERT_EQ(list.size(), 3u);
  // The list is newest first: three captures give ids 3, 2, 1 at indices 0, 1, 2.
  EXPECT_EQ(list[0]["id"], 3);
  EXPECT_EQ(list[0]["path"], "/other");
  EXPECT_EQ(list[2]["id"], 1);
  for (const char* key : {"id", "tunnel", "time", "method", "path", "status", "duration_ms", "request_bytes",
                          "response_bytes", "replay_of"}) {
    EXPECT_TRUE(list[0].contains(key)) << key;
  }
  std::string time = list[0]["time"];
  // The timestamp has millisecond precision: 19 characters of date and time, then "." at index 19,
  // three digits, and "Z" at index 23, for 24 characters in total.
  EXPECT_EQ(time.size(), 24u) << time;  // 2024-05-01T12:00:00.123Z
  EXPECT_EQ(time.substr(19, 1) + time.substr(23), ".Z") << time;

  // With `after=1` only ids 2 and 3 qualify, and `limit=1` keeps the newest of them, which is id
  // 3.
  list = body(cli.Get("/api/exchanges?limit=1&after=1"))["exchanges"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], 3);

  json d = body(cli.Get("/api/exchanges/2"));
  // Headers come back as [name, value] pairs in captured order. Host is at index 0, so
  // Content-Type is at index 1.
  EXPECT_EQ(d["request"]["headers"][1], json::array({"Content-Type", "application/json"}));
  std::string decoded;
  // Bodies are base64 in the detail JSON, so they must be decoded before comparing.
  ASSERT_TRUE(base64Decode(d["request"]["body"].get<std::string>(), decoded));
  EXPECT_EQ(decoded, R"({"n":2})");
  EXPECT_EQ(d["response"]["status"], 200);

  struct Bad {
    const char* method;
    const char* path;
    const char* body;
    int status;
  };
  // Unknown, non-numeric and overflowing ids all give 404, as does an unknown path. A bad `limit`
  // or a negative `after` gives 400. A replay of a missing id gives 404, and a replay body that is
  // not JSON or whose "body" is not a string gives 400.
  for (Bad b : {Bad{"GET", "/api/exchanges/99", "", 404}, Bad{"GET", "/api/exchanges/abc", "", 404},
                Bad{"GET", "/api/exchanges/99999999999999999999999", "", 404}, Bad{"GET", "/nope", "", 404},
                Bad{"GET", "/api/exchanges?limit=x", "", 400}, Bad{"GET", "/api/exchanges?after=-1", "", 400},
                Bad{"POST", "/api/exchanges/99/replay", "", 404}, Bad{"POST", "/api/exchanges/1/replay", "{", 400},
                Bad{"POST", "/api/exchanges/1/replay", R"({"body":5})", 400}}) {
    auto res = std::string(b.method) == "GET" ? cli.Get(b.path) : cli.Post(b.path, b.body, "application/json");
    ASSERT_TRUE(res) << b.path;
    EXPECT_EQ(res->status, b.status) << b.method << " " << b.path;
    EXPECT_TRUE(body(res).contains("error")) << b.path << ": " << res->body;
  }
  // None of these replays may reach the local service, including those refused only for their
  // JSON.
  EXPECT_EQ(service.received().size(), 0u);
}

// A raw request, so that Host and Origin are exactly what a hostile page's browser would send.
std::string rawRequest(int port, const std::string& request) {
  // Connection: close in the request lets the read loop end when the peer closes. The five-second
  // receive timeout bounds it if the peer never does. MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

TEST_F(InspectorTest, RefusesOtherHostsAndCrossSiteReplays) {
  post("/hooks", "{}");
  int port = inspector.port();
  auto get = [&](const std::string& hostHeader, const std::string& extra = "") {
    return rawRequest(port, "GET /api/exchanges HTTP/1.1\r\nHost: " + hostHeader + "\r\n" + extra + "Connection: close\r\n\r\n");
  };
  // The accepted Host values are the loopback address and localhost, each with the inspector's
  // port.
  EXPECT_TRUE(get(host()).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(get("localhost:" + std::to_string(port)).starts_with("HTTP/1.1 200"));
  // Another host, with or without the port, and an empty Host all get 403. The refusal must not
  // echo captured data such as the demo.example Host.
  for (std::string bad : {"attacker.example:" + std::to_string(port), std::string("attacker.example"), std::string("")}) {
    std::string answer = get(bad);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << bad << ": " << answer;
    EXPECT_EQ(answer.find("demo.example"), std::string::npos);
  }

  auto replay = [&](const std::string& origin) {
    return rawRequest(port, "POST /api/exchanges/1/replay HTTP/1.1\r\nHost: " + host() + "\r\n" + origin +
                                "Content-Length: 0\r\nConnection: close\r\n\r\n");
  };
  // A replay from another origin, or from the opaque origin "null", is refused before anything is
  // sent, as the empty service record confirms. The same-origin replay then succeeds with 201 and
  // exactly one delivery.
  EXPECT_TRUE(replay("Origin: http://attacker.example\r\n").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(replay("Origin: null\r\n").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(service.received().empty());
  EXPECT_TRUE(replay("Origin: http://" + host() + "\r\n").starts_with("HTTP/1.1 201"));
  EXPECT_EQ(service.received().size(), 1u);

  // Another site's page gets nothing, not even an event stream, and nothing ever invites it
  // to read the answers.
  EXPECT_TRUE(get(host(), "Origin: http://attacker.example\r\n").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(get(host(), "Origin: http://" + host() + "\r\n").starts_with("HTTP/1.1 200"));
  // No answer, including the preflight OPTIONS from another origin, may carry any Access-Control-
  // header.
  for (const std::string& answer :
       {get(host(), "Origin: http://attacker.example\r\n"), get(host(), "Origin: http://" + host() + "\r\n"),
        rawRequest(port, "OPTIONS /api/exchanges HTTP/1.1\r\nHost: " + host() +
                             "\r\nOrigin: http://attacker.example\r\nAccess-Control-Request-Method: POST\r\n"
                             "Connection: close\r\n\r\n")}) {
    EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << answer;
  }
}

TEST_F(InspectorTest, ReplayWithAnEditedBodyReachesTheLocalService) {
  post("/hooks", R"({"amount":1})");
  auto cli = client();
  httplib::Headers origin = {{"Origin", "http://" + host()}};
  // The edited body replaces the captured one. The result is a new exchange, id 2, whose
  // `replay_of` is 1 and whose status is the local service's real 202.
  auto r = cli.Post("/api/exchanges/1/replay", origin, R"({"body":"{\"amount\":2}"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  json s = body(r);
  EXPECT_EQ(s["id"], 2);
  EXPECT_EQ(s["replay_of"], 1);
  EXPECT_EQ(s["status"], 202);
  EXPECT_EQ(s["path"], "/hooks");
  EXPECT_EQ(service.received(), std::vector<std::string>{R"({"amount":2})"});

  json d = body(cli.Get("/api/exchanges/2"));
  std::string decoded;
  ASSERT_TRUE(base64Decode(d["response"]["body"].get<std::string>(), decoded));
  EXPECT_EQ(decoded, R"({"ok":true})");
  // The replayed request keeps the captured Host, demo.example, rather than the local service's
  // address.
  EXPECT_EQ(d["request"]["headers"][0], json::array({"Host", "demo.example"}));

  // The same replayed as captured.
  r = cli.Post("/api/exchanges/1/replay", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(service.received().back(), R"({"amount":1})");

  // A truncated body is not sent as if it were whole; a service that is down is a 502.
  std::string big(CapturedBody::kLimit + 10, 'x');
  post("/hooks", big);
  auto id = std::to_string(store->lastId());
  r = cli.Post("/api/exchanges/" + id + "/replay", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  service.app.stop();
  r = cli.Post("/api/exchanges/1/replay", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(body(r).contains("error"));
}

TEST_F(InspectorTest, EventStreamDeliversNewExchanges) {
  post("/hooks", "{}");
  std::promise<std::string> first;
  std::mutex mu;
  std::string seen;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto cli = client();
    // The content receiver's return value decides whether httplib keeps reading. Once `stop` is
    // set, the next chunk ends the request.
    cli.Get("/api/events?after=0", [&](const char* data, size_t len) {
      std::lock_guard<std::mutex> lock(mu);
      seen.append(data, len);
      return !stop.load();
    });
  });
  auto has = [&](const std::string& needle) {
    // Polls up to 500 times at 10 ms intervals, so each `has` waits at most about five seconds.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (seen.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The id line ends in "-1" because stream event ids are "<run>-<exchange id>". With `after=0`,
  // the already stored exchange 1 is sent first.
  EXPECT_TRUE(has("-1\nevent: exchange\ndata: {\"id\":1,"));  // from `after`
  post("/other", "{}");
  EXPECT_TRUE(has("-2\nevent: exchange\ndata: {\"id\":2,"));
  EXPECT_TRUE(has("\"path\":\"/other\""));
  stop = true;
  // The receiver checks `stop` only when a chunk arrives, so one more capture is needed to wake it
  // and let `join` return.
  post("/more", "{}");  // the reader gives up at its next chunk
  reader.join();
}

// A raw connection to the inspector, read in bounded waits.
class RawConnection {
 public:
  RawConnection(int port, const std::string& request) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 50 ms receive timeout makes each `recv` return often enough for `waitFor` to check its
    // deadline. If `connect` fails, nothing is sent and every wait simply times out.
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~RawConnection() { close(fd_); }
  // Reads until the text holds needle or the time is up.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    char buf[4096];
    for (auto end = std::chrono::steady_clock::now() + limit;
         text_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) text_.append(buf, size_t(n));
      // Zero means the peer closed, so nothing more can arrive. A timeout returns -1 and the loop
      // keeps trying until the deadline.
      if (n == 0) break;
    }
    return text_.find(needle) != std::string::npos;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  std::string text_;
};

TEST_F(InspectorTest, AStreamFromAnEarlierRunStartsOverInThisOne) {
  // Ids start again at 1 in every run of the agent. A page open across a restart reconnects
  // with the last id of the earlier run, perhaps far beyond this run's newest.
  post("/first", "{}");
  // After the first capture, `lastId` is 1, so `far` is "351", an id this run has not reached.
  std::string far = std::to_string(store->lastId() + 350);
  struct Case {
    std::string query, lastEventId;
  };
  // The cases cover a far id passed as Last-Event-ID, as `after`, and behind the run tag 0123abcd,
  // plus that tag as a `run` parameter with a far and a small `after`. Each must still replay from
  // id 1.
  for (const Case& c : {Case{"", far}, Case{"?after=" + far, ""}, Case{"", "0123abcd-" + far},
                        Case{"?run=0123abcd&after=" + far, ""}, Case{"?run=0123abcd&after=1", ""}}) {
    SCOPED_TRACE(c.query + " " + c.lastEventId);
    std::string request = "GET /api/events" + c.query + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                          (c.lastEventId.empty() ? "" : "Last-Event-ID: " + c.lastEventId + "\r\n") + "\r\n";
    RawConnection stream(inspector.port(), request);
    // "retry:" is taken as the sign that the stream has opened, before the next capture is made.
    ASSERT_TRUE(stream.waitFor("retry:")) << stream.text();
    uint64_t before = store->lastId();
    post("/new", "{}");
    // Everything of this run, the first exchange included, since the earlier run's ids say nothing here.
    EXPECT_TRUE(stream.waitFor("\"id\":" + std::to_string(before + 1) + ",")) << stream.text();
    EXPECT_NE(stream.text().find("data: {\"id\":1,"), std::string::npos) << stream.text();
  }

  // Each stream says which run it belongs to; a stream of this run resumes right after the id it names.
  std::string opening = "GET /api/events?after=0 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  RawConnection probe(inspector.port(), opening);
  ASSERT_TRUE(probe.waitFor("data: {\"id\":1,")) << probe.text();
  const std::string marker = "event: run\ndata: {\"run\":\"";
  // The run tag is read from the stream's run event, between the marker and the next quote.
  size_t at = probe.text().find(marker);
  ASSERT_NE(at, std::string::npos) << probe.text();
  at += marker.size();
  std::string run = probe.text().substr(at, probe.text().find('"', at) - at);
  ASSERT_FALSE(run.empty());
  EXPECT_NE(probe.text().find("id: " + run + "-1\nevent: exchange\n"), std::string::npos) << probe.text();

  uint64_t last = store->lastId();
  // Last-Event-ID takes precedence over `after=0`. For example, if `last` is 7, the header names
  // run-6, and the stream must send run-7 but not exchange 6's data.
  RawConnection resumed(inspector.port(), "GET /api/events?after=0 HTTP/1.1\r\nHost: " + host() + "\r\nLast-Event-ID: " +
                                              run + "-" + std::to_string(last - 1) + "\r\n\r\n");
  EXPECT_TRUE(resumed.waitFor("id: " + run + "-" + std::to_string(last) + "\n")) << resumed.text();
  EXPECT_EQ(resumed.text().find("data: {\"id\":" + std::to_string(last - 1) + ","), std::string::npos) << resumed.text();
}

TEST_F(InspectorTest, StopEndsAReplayInProgress) {
  // A local service that takes the connection and never answers.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With no port set, `bind` takes any free loopback port. The port is read back by `getsockname`
  // and given to the capture as its local service.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  relayed("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ntohs(a.sin_port));

  RawConnection replaying(inspector.port(), "POST /api/exchanges/1/replay HTTP/1.1\r\nHost: " + host() +
                                                "\r\nContent-Length: 0\r\n\r\n");
  pollfd dialled{silent, POLLIN, 0};
  // POLLIN on the listener means the replay's connection is waiting in the backlog. The socket is
  // never accepted or answered.
  ASSERT_EQ(poll(&dialled, 1, 5000), 1);  // the replay is waiting for its answer
  // The agent's shutdown must not wait out the replay's own time limit.
  auto stopped = std::async(std::launch::async, [&] { inspector.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stopped.wait();
  // The abandoned replay must leave no exchange behind, so only the original capture remains.
  EXPECT_EQ(store->size(), 1u);  // nothing half-done was kept
  close(silent);
}

TEST_F(InspectorTest, StopsWhileAStreamIsOpen) {
  std::thread reader([&] {
    auto cli = client();
    cli.Get("/api/events", [](const char*, size_t) { return true; });
  });
  // Gives the reader about 100 ms to open the stream before `stop` runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stopped = std::async(std::launch::async, [&] { inspector.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  reader.join();
}

// The text between the first `open` and the next `close`; empty when there is none.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  // Only the first `open` is used, so the page's first <script> and <style> are what the policy is
  // checked against.
  size_t a = s.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = s.find(close, a);
  return b == std::string::npos ? "" : s.substr(a, b - a);
}

std::string sha256Base64(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  // The policy's hash source is "sha256-" followed by the base64 of the digest of the exact inline
  // text. A single changed byte in the script or style would block it.
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

TEST_F(InspectorTest, PageIsSelfContainedAndItsScriptMayRun) {
  // Captured text that would end the page's data element and start a script of its own.
  relayed("GET /x HTTP/1.1\r\nHost: demo.example\r\nX-Evil: </script><script>alert(1)</script>\r\n\r\n",
          "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n</script>");
  auto r = client().Get("/?id=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string& page = r->body;
  std::string policy = r->get_header_value("Content-Security-Policy");
  std::string script = between(page, "<script>", "</script>");
  ASSERT_FALSE(script.empty());
  EXPECT_NE(policy.find("'sha256-" + sha256Base64(script) + "'"), std::string::npos) << policy;
  std::string style = between(page, "<style>", "</style>");
  ASSERT_FALSE(style.empty());
  EXPECT_NE(policy.find("'sha256-" + sha256Base64(style) + "'"), std::string::npos) << policy;
  // None of these appear anywhere in the page, so it pulls in no external resources.
  for (const char* external : {"src=", "href=", "@import", "url("}) EXPECT_EQ(page.find(external), std::string::npos) << external;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);

  // The page starts with the list and the exchange asked for, as data that nothing in it can end.
  std::string data = between(page, "<script type=\"application/json\" id=\"initial\">", "</script>");
  // `between` stops at the first </script> after the data's opening tag. A successful parse
  // therefore shows that the captured "</script>" text did not close the element early.
  json initial = json::parse(data, nullptr, false);
  ASSERT_TRUE(initial.is_object()) << data;
  EXPECT_EQ(initial["exchanges"].size(), 1u);
  // The captured header value comes back verbatim, so it was escaped rather than altered.
  EXPECT_EQ(initial["selected"]["request"]["headers"][1][1], "</script><script>alert(1)</script>");
}

// A listening socket on 127.0.0.1:port, or -1.
int occupy(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port. Any bind or listen failure closes the socket and returns
  // -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(InspectorPortTest, TakesTheNextFreePortOfTheRange) {
  // Hold one port the way another program would (SO_REUSEPORT included, which must not let the
  // inspector share it).
  int busy = -1;
  // The kernel picks a free port, which is released and then rebound with SO_REUSEPORT. Another
  // process can take it in between, hence up to 20 tries. Ports above 65500 are skipped so that
  // `first + 9` stays a valid port.
  for (int tries = 0; tries < 20 && busy < 0; ++tries) {
    int probe = occupy(0);
    int port = boundPort(probe);
    close(probe);
    if (port > 65500) continue;
    busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(busy, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(busy, 1) != 0) {
      close(busy);
      busy = -1;
    }
  }
  ASSERT_GE(busy, 0);
  int first = boundPort(busy);

  auto hub = std::make_shared<CaptureHub>(std::make_shared<ExchangeStore>(), nullptr);
  Inspector inspector(hub);
  // The first port of the range is held, so the inspector must bind a later one within the
  // ten-port range.
  ASSERT_TRUE(inspector.start({"127.0.0.1", first, first + 9}).ok());
  EXPECT_GT(inspector.port(), first);
  EXPECT_LE(inspector.port(), first + 9);
  auto r = httplib::Client("127.0.0.1", inspector.port()).Get("/api/exchanges");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  Inspector second(hub);
  // A range of only the held port cannot be bound, and the error must name that port.
  Error err = second.start({"127.0.0.1", first, first});
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.text().find(std::to_string(first)), std::string::npos) << err.text();
  close(busy);
}

}  // namespace
}  // namespace quarvel
