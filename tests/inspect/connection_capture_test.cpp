#include "inspect/connection_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quarvel {
namespace {

struct Collect final : ExchangeSink {
  void captured(Exchange e) override { got.push_back(std::move(e)); }
  std::vector<Exchange> got;
};

// One step of a connection as the relay sees it.
struct Step {
  bool request;
  std::string bytes;
};
Step req(std::string b) { return {true, std::move(b)}; }
Step resp(std::string b) { return {false, std::move(b)}; }

// Feeds every step in pieces of at most `piece` bytes (0: whole), then ends the connection.
std::vector<Exchange> capture(const std::vector<Step>& steps, size_t piece = 0, bool finish = true,
                              size_t bodyLimit = CapturedBody::kLimit) {
  auto sink = std::make_shared<Collect>();
  ConnectionInfo info{7, "web", "203.0.113.9", 51000, "127.0.0.1", 3000};
  ConnectionCapture c(info, sink, bodyLimit);
  for (const Step& s : steps) {
    size_t n = piece ? piece : s.bytes.size();
    for (size_t at = 0; at < s.bytes.size(); at += n) {
      size_t len = std::min(n, s.bytes.size() - at);
      if (s.request) {
        c.request(s.bytes.data() + at, len);
      } else {
        c.response(s.bytes.data() + at, len);
      }
    }
  }
  if (finish) c.finish();
  return std::move(sink->got);
}

const std::string kJson = R"({"event":"payment.succeeded","amount":4200,"note":"caf\u00e9"})";

const std::string kPost =
    "POST /hooks/stripe?x=1 HTTP/1.1\r\n"
    "Host: demo.example\r\n"
    "content-type: application/json\r\n"
    "X-Dup: one\r\n"
    "X-Spaced:   padded value  \r\n"
    "X-Dup: two\r\n"
    "Content-Length: " + std::to_string(kJson.size()) + "\r\n"
    "\r\n" + kJson;

const std::string kChunked =
    "HTTP/1.1 201 Created Fine\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "5\r\nhello\r\n"
    "1;ext=1\r\n \r\n"
    "5\r\nworld\r\n"
    "0\r\n"
    "X-Trailer: not a header\r\n"
    "\r\n";

TEST(ConnectionCaptureTest, KeepsBothMessagesByteExactHoweverTheStreamIsCut) {
  for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(64)}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    auto got = capture({req(kPost), resp(kChunked)}, piece);
    ASSERT_EQ(got.size(), 1u);
    const Exchange& e = got[0];
    EXPECT_EQ(e.conn.id, 7u);
    EXPECT_EQ(e.conn.originAddress, "203.0.113.9");
    ASSERT_TRUE(e.request && e.response);
    EXPECT_EQ(e.request->method, "POST");
    EXPECT_EQ(e.request->target, "/hooks/stripe?x=1");
    EXPECT_EQ(e.request->path, "/hooks/stripe?x=1");
    HeaderList wantReq = {{"Host", "demo.example"},
                          {"content-type", "application/json"},
                          {"X-Dup", "one"},
                          {"X-Spaced", "padded value  "},
                          {"X-Dup", "two"},
                          {"Content-Length", std::to_string(kJson.size())}};
    EXPECT_EQ(e.request->headers, wantReq);
    EXPECT_EQ(e.request->body.bytes, kJson);
    EXPECT_EQ(e.request->body.size, int64_t(kJson.size()));
    EXPECT_FALSE(e.request->body.truncated);

    EXPECT_EQ(e.response->status, 201);
    EXPECT_EQ(e.response->reason, "Created Fine");
    HeaderList wantResp = {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/plain"}};
    EXPECT_EQ(e.response->headers, wantResp);  // the trailer is not a header field
    EXPECT_EQ(e.response->body.bytes, "hello world");
    EXPECT_EQ(e.response->body.size, 11);
    EXPECT_GE(e.duration, 0);
  }
}

TEST(ConnectionCaptureTest, PairsKeepAliveExchangesInOrder) {
  // A HEAD answer announces a length but has no body; an interim 100 is nobody's response;
  // 204 and 304 have no body whatever they announce.
  auto got = capture({
      req("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"),
      resp("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nAA"),
      req("HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n"),
      resp("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
      req("POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"),
      resp("HTTP/1.1 100 Continue\r\n\r\n"),
      req("abc"),
      resp("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"),
      req("GET /d HTTP/1.1\r\nHost: x\r\n\r\n"),
      resp("HTTP/1.1 304 Not Modified\r\n\r\n"),
      req("GET /e HTTP/1.1\r\nHost: x\r\n\r\n"),
      resp("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"),
  });
  struct Want {
    const char* path;
    int status;
    std::string reqBody, respBody;
  };
  std::vector<Want> want = {{"/a", 200, "", "AA"},  {"/b", 200, "", ""}, {"/c", 204, "abc", ""},
                            {"/d", 304, "", ""},     {"/e", 404, "", "nope"}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    ASSERT_TRUE(got[i].request && got[i].response);
    EXPECT_EQ(got[i].request->path, want[i].path);
    EXPECT_EQ(got[i].response->status, want[i].status);
    EXPECT_EQ(got[i].request->body.bytes, want[i].reqBody);
    EXPECT_EQ(got[i].response->body.bytes, want[i].respBody);
  }
}

std::string chunked(const std::string& body, size_t chunk) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    size_t n = std::min(chunk, body.size() - at);
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string randomBody(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

TEST(ConnectionCaptureTest, KeepsBodiesUpToTheLimitAndCountsTheRest) {
  const size_t limit = CapturedBody::kLimit;
  struct Case {
    size_t size;
    bool truncated;
  };
  for (Case c : {Case{limit, false}, Case{limit + 1, true}, Case{2 * 1024 * 1024, true}}) {
    SCOPED_TRACE(c.size);
    std::string up = randomBody(c.size, 1);
    std::string down = randomBody(c.size, 2);
    auto got = capture({req("PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" + up),
                        resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(down, 10000))},
                       4096);
    ASSERT_EQ(got.size(), 1u);
    for (auto [body, sent] : {std::pair{&got[0].request->body, &up}, std::pair{&got[0].response->body, &down}}) {
      EXPECT_EQ(body->size, int64_t(c.size));
      EXPECT_EQ(body->truncated, c.truncated);
      EXPECT_EQ(body->bytes.size(), std::min(c.size, limit));
      EXPECT_TRUE(body->bytes == sent->substr(0, limit));
      // The store counts capacity: a kept body holds little more than its bytes.
      EXPECT_LE(body->bytes.capacity(), body->bytes.size() + body->bytes.size() / 4 + 64);
    }
  }

  // For the event log alone bodies are only counted.
  std::string body = randomBody(100000, 3);
  auto got = capture({req("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body),
                      resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 7000))},
                     4096, true, 0);
  ASSERT_EQ(got.size(), 1u);
  for (const CapturedBody* b : {&got[0].request->body, &got[0].response->body}) {
    EXPECT_EQ(b->size, 100000);
    EXPECT_EQ(b->bytes.capacity(), std::string().capacity());
  }
}

TEST(ConnectionCaptureTest, PipelinedRequestsShareOneBodyBudget) {
  const size_t each = CapturedBody::kLimit;
  std::vector<Step> steps;
  const int n = 6;
  for (int i = 0; i < n; ++i) {
    steps.push_back(req("POST /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(each) +
                        "\r\n\r\n" + std::string(each, char('a' + i))));
  }
  for (int i = 0; i < n; ++i) steps.push_back(resp("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  auto got = capture(steps);
  ASSERT_EQ(got.size(), size_t(n));
  size_t kept = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(got[i].request->path, "/p" + std::to_string(i));
    EXPECT_EQ(got[i].request->body.size, int64_t(each));
    kept += got[i].request->body.bytes.size();
  }
  EXPECT_EQ(kept, ConnectionCapture::kWaitingBodyBudget);
  EXPECT_FALSE(got[0].request->body.truncated);
  EXPECT_TRUE(got[n - 1].request->body.truncated);
}

TEST(ConnectionCaptureTest, ConnectionEndCapturesWhatIsOpen) {
  // A body that runs until the close, then a request nobody answered.
  auto got = capture({req("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"), resp("HTTP/1.1 200 OK\r\n\r\npart one, "),
                      resp("part two"), req("POST /lost HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].request->path, "/stream");
  EXPECT_EQ(got[0].response->body.bytes, "part one, part two");
  EXPECT_FALSE(got[0].response->body.truncated);  // the close is where such a body ends
  EXPECT_EQ(got[1].request->path, "/lost");
  EXPECT_EQ(got[1].request->body.bytes, "12345");
  EXPECT_TRUE(got[1].request->body.truncated);  // half of what it announced
  EXPECT_FALSE(got[1].response);

  // A body cut short of its announced length is not shown as whole.
  got = capture({req("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n"), resp("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].response->body.bytes, "abc");
  EXPECT_TRUE(got[0].response->body.truncated);

  // Nothing is captured before the end for a body that runs until the close.
  EXPECT_TRUE(capture({req("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), resp("HTTP/1.1 200 OK\r\n\r\nabc")}, 0, false).empty());

  // A response that found no request waiting.
  got = capture({resp("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].request);
  EXPECT_EQ(got[0].response->status, 408);
}

TEST(ConnectionCaptureTest, AnAnswerBeforeTheUploadEndedLeavesTheRequestBodyIncomplete) {
  // 413, 401 and the like come while the client is still sending; what follows the answer is
  // not kept, so the body is not whole (and must not be replayed as if it were).
  for (bool chunkedUpload : {false, true}) {
    SCOPED_TRACE(chunkedUpload ? "chunked" : "Content-Length");
    std::string framing = chunkedUpload ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 10\r\n";
    auto got = capture({req("POST /up HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n"),
                        req(chunkedUpload ? "5\r\n12345\r\n" : "12345"),
                        resp("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n"),
                        req(chunkedUpload ? "5\r\n67890\r\n0\r\n\r\n" : "67890")});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].response->status, 413);
    EXPECT_EQ(got[0].request->body.bytes, "12345");
    EXPECT_TRUE(got[0].request->body.truncated);
  }
}

TEST(ConnectionCaptureTest, BrokenFramingEndsTheCaptureWithoutCallingAnythingWhole) {
  // A bad chunk: the body so far is marked, and the pairing is over for this connection.
  auto sink = std::make_shared<Collect>();
  ConnectionCapture c({}, sink);
  std::string r1 = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string p1 = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXXzz\r\n0\r\n\r\n";
  std::string r2 = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string p2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  c.request(r1.data(), r1.size());
  c.response(p1.data(), p1.size());
  c.request(r2.data(), r2.size());
  c.response(p2.data(), p2.size());
  EXPECT_FALSE(c.active());
  c.finish();
  ASSERT_EQ(sink->got.size(), 1u);  // /b is not listed as unanswered: its answer was not readable
  EXPECT_EQ(sink->got[0].request->path, "/a");
  EXPECT_EQ(sink->got[0].response->body.bytes, "hello");
  EXPECT_TRUE(sink->got[0].response->body.truncated);

  // The same on the request side: a chunked upload that breaks.
  auto got = capture({req("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"), resp("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                      req("POST /bad HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXXzz\r\n"),
                      resp("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request->path, "/ok");
}

TEST(ConnectionCaptureTest, WaitingRequestHeadsHaveABudgetToo) {
  // A pipelining client with large heads and a service that does not answer yet: the heads
  // would otherwise pile up far past the budget (64 of them near the parser's head limit).
  std::string head = "GET /x HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 200; ++i) head += "X-F" + std::to_string(i) + ": " + std::string(380, 'v') + "\r\n";
  head += "\r\n";
  auto sink = std::make_shared<Collect>();
  ConnectionCapture c({}, sink);
  size_t fed = 0;
  for (; fed < ConnectionCapture::kMaxWaiting && c.active(); ++fed) c.request(head.data(), head.size());
  EXPECT_FALSE(c.active());
  EXPECT_LE(fed * head.size(), 2 * ConnectionCapture::kWaitingHeadBudget);  // it let go early, not at the count

  // Heads of ordinary size still pipeline up to the count.
  std::vector<Step> steps;
  for (size_t i = 0; i < ConnectionCapture::kMaxWaiting; ++i) steps.push_back(req("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (size_t i = 0; i < ConnectionCapture::kMaxWaiting; ++i) steps.push_back(resp("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(capture(steps).size(), ConnectionCapture::kMaxWaiting);
}

TEST(ConnectionCaptureTest, ConnectionsShareOneBudgetForExchangesUnderWay) {
  // Many connections, each within its own limits, may not together hold more than the budget:
  // a body is kept only as far as it grants, and what an exchange held is free again once it
  // has ended (or its connection has).
  const size_t limit = 100 * 1024;
  auto budget = std::make_shared<CaptureBudget>(limit);
  auto sink = std::make_shared<Collect>();
  const std::string body(80 * 1024, 'a');
  const std::string upload = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  auto first = std::make_unique<ConnectionCapture>(ConnectionInfo{}, sink, CapturedBody::kLimit, budget);
  ConnectionCapture second({}, sink, CapturedBody::kLimit, budget);
  first->request(upload.data(), upload.size());  // waits for its answer, holding its body
  second.request(upload.data(), upload.size());
  EXPECT_LE(budget->used(), limit);
  second.response(ok.data(), ok.size());
  ASSERT_EQ(sink->got.size(), 1u);
  const CapturedBody& kept = sink->got[0].request->body;
  EXPECT_EQ(kept.size, int64_t(body.size()));
  EXPECT_TRUE(kept.truncated);
  EXPECT_LT(kept.bytes.size(), limit - body.size());
  EXPECT_GT(budget->used(), body.size());  // the first one's, still waiting

  first->finish();
  ASSERT_EQ(sink->got.size(), 2u);
  EXPECT_EQ(sink->got[1].request->body.bytes, body);
  EXPECT_EQ(budget->used(), 0u);

  // A connection that ends without its exchange gives back what it held.
  first = std::make_unique<ConnectionCapture>(ConnectionInfo{}, sink, CapturedBody::kLimit, budget);
  first->request(upload.data(), upload.size());
  EXPECT_GT(budget->used(), 0u);
  first.reset();
  EXPECT_EQ(budget->used(), 0u);
}

TEST(ConnectionCaptureTest, StopsAtAnUpgradeOrAnythingButHttp) {
  auto sink = std::make_shared<Collect>();
  ConnectionCapture c({}, sink);
  std::string up = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  std::string down = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  c.request(up.data(), up.size());
  c.response(down.data(), down.size());
  EXPECT_FALSE(c.active());
  std::string frames = "\x81\x05hello GET /x HTTP/1.1\r\n\r\n";
  c.request(frames.data(), frames.size());
  c.response(frames.data(), frames.size());
  c.finish();
  ASSERT_EQ(sink->got.size(), 1u);
  EXPECT_EQ(sink->got[0].response->status, 101);

  std::string tls = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
  EXPECT_TRUE(capture({req(tls), resp(tls)}).empty());
}

TEST(ConnectionCaptureTest, GivesUpRatherThanPairWrongly) {
  // One request more than can wait: every later pairing would be off by one.
  std::vector<Step> steps;
  for (size_t i = 0; i <= ConnectionCapture::kMaxWaiting; ++i) steps.push_back(req("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (size_t i = 0; i <= ConnectionCapture::kMaxWaiting; ++i) steps.push_back(resp("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_TRUE(capture(steps).empty());
}

}  // namespace
}  // namespace quarvel
