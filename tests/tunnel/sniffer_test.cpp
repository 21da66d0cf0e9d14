/*
 * Tests the HTTP sniffers of a relayed connection. RequestSniffer parses request heads from the
 * client's bytes and offers them to a PendingQueue. ResponseSniffer parses response heads, pairs
 * each with the oldest queued request and writes a log entry to Metrics under the tunnel name. run
 * feeds a table of streams through both, cut into pieces by a Splitter, and reports the log plus
 * whether each side was still parsing. Other tests require every split to give the same outcome,
 * check how durations are timed, and compare PendingQueue with a deque.
 */
#include "tunnel/sniffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "state/metrics.h"

namespace quarvel {
namespace {

using namespace std::string_literals;

// One step of a relayed connection, in the order the relay sees it.
enum class Dir { request, response, endRequests };
// A step's bytes go to the request sniffer or to the response sniffer; an endRequests step carries
// no bytes and only ends the request side.
struct Step {
  Dir dir;
  std::string bytes;
};
Step req(std::string b) { return {Dir::request, std::move(b)}; }
Step resp(std::string b) { return {Dir::response, std::move(b)}; }

// The part of a LogEntry a case can predict; the time fields are checked separately.
struct Logged {
  std::string method, path;
  int status;
  int64_t size;
  bool operator==(const Logged&) const = default;
};
// gtest uses this overload to print values in failure messages.
void PrintTo(const Logged& l, std::ostream* os) {
  *os << "{" << l.method << " " << l.path << " " << l.status << " size " << l.size << "}";
}

// A false flag means that side had stopped parsing: after an upgrade, non-HTTP bytes or a
// malformed head, as the cases show.
struct Outcome {
  std::vector<Logged> log;
  bool requestsParsing = false;  // before the end of the stream
  bool responsesParsing = false;
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "parsing " << o.requestsParsing << "/" << o.responsesParsing << " log";
  for (auto& l : o.log) PrintTo(l, os);
}

// Picks the cut points inside one step's bytes (sizes of the pieces, in order).
using Splitter = std::function<std::vector<size_t>(size_t stepIndex, size_t len)>;

// The splitter that feeds each step in a single call.
std::vector<size_t> whole(size_t, size_t len) { return {len}; }

// Fresh sniffers share one queue, so the requests parsed on the client side are the ones the
// response side pairs with.
Outcome run(const std::vector<Step>& steps, const Splitter& split) {
  Metrics metrics;
  PendingQueue queue;
  RequestSniffer requests(queue);
  ResponseSniffer responses(metrics, queue, "web");
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.dir == Dir::endRequests) {
      requests.finish();
      continue;
    }
    size_t off = 0;
    // The pieces add up to the step's length, and off walks through them so each feed gets the
    // next slice.
    for (size_t piece : split(i, s.bytes.size())) {
      if (s.dir == Dir::request) {
        requests.feed(s.bytes.data() + off, piece);
      } else {
        responses.feed(s.bytes.data() + off, piece);
      }
      off += piece;
    }
  }
  // The flags are read before finish, because finish makes both sides stop parsing, as the two
  // expectations below check.
  Outcome out{{}, requests.parsing(), responses.parsing()};
  requests.finish();
  responses.finish();
  EXPECT_FALSE(requests.parsing());
  EXPECT_FALSE(responses.parsing());
  for (const LogEntry& e : metrics.snapshot(200).log) {
    EXPECT_EQ(e.tunnel, "web");
    // An entry with no method had no request to pair with and gets zero duration; a paired entry
    // has a duration of zero or more.
    EXPECT_TRUE(e.method.empty() ? e.dur == 0 : e.dur >= 0) << e.dur;
    out.log.push_back({e.method, e.path, e.status, e.size});
  }
  return out;
}

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kEmpty200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// All n requests are fed before any response, so the queue must hold them all at once.
std::vector<Step> pipelined(int n) {
  std::vector<Step> steps;
  for (int i = 1; i <= n; ++i) steps.push_back(req("GET /r" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
  for (int i = 1; i <= n; ++i) steps.push_back(resp(kEmpty200));
  return steps;
}
// Only the first 64 requests fit in the queue; later responses find none waiting and log an empty
// method and path.
Outcome pipelinedOutcome(int n) {
  Outcome o{{}, true, true};
  for (int i = 1; i <= n; ++i) {
    o.log.push_back(i <= 64 ? Logged{"GET", "/r" + std::to_string(i), 200, 0} : Logged{"", "", 200, 0});
  }
  return o;
}

// The chunk sizes 3e8, 9C4 and 5dc are 1000, 2500 and 1500 in hex, written in both letter cases,
// so the decoded body is 5000 bytes. The first chunk carries an extension and the end carries a
// trailer.
std::string chunked5000() {
  std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  s += "3e8;ext=1\r\n" + std::string(1000, 'a') + "\r\n";
  s += "9C4\r\n" + std::string(2500, 'b') + "\r\n";
  s += "5dc\r\n" + std::string(1500, 'c') + "\r\n";
  return s + "0\r\nX-Trailer: t\r\n\r\n";
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  Outcome want;
};

const std::vector<Case>& cases() {
  // An upgrade request. Once its 101 arrives both sides stop parsing, so the masked frame holding
  // GET /x and the response after it are never logged.
  const std::string wsRequest =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  // The HEAD case's response declares this response's size as its Content-Length, so the response
  // sniffer takes the whole next response as that body and logs only the HEAD.
  const std::string nextResponse = ok("ok");
  // Built once and kept. In the Connection case only /4 has upgrade as its whole first value,
  // ignoring case and trailing space, so the request side stops there and /hidden is never queued.
  // The response side goes on because no 101 came, and its last response logs with empty fields.
  // In the until-close case, the 300 bytes plus the 19-byte second status line are all body,
  // logged at finish.
  static const std::vector<Case> all = {
      {"keep-alive GET, POST, GET",
       {req("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"), resp(ok("hello")),
        req("POST /form HTTP/1.1\r\nContent-Length: 12\r\n\r\nname=quarvel"),
        resp("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"),
        req("GET /b HTTP/1.1\r\n\r\n"),
        resp("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nnot found\r\n0\r\n\r\n")},
       {{{"GET", "/a?x=1", 200, 5}, {"POST", "/form", 201, 0}, {"GET", "/b", 404, 9}}, true, true}},
      {"chunked request body is skipped by its framing",
       {req("POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nGET \r\n0\r\n\r\n"
            "GET /next HTTP/1.1\r\n\r\n"),
        resp(kEmpty200 + kEmpty200)},
       {{{"POST", "/up", 200, 0}, {"GET", "/next", 200, 0}}, true, true}},
      {"204 and 304 have no body, whatever their length says",
       {req("GET /n HTTP/1.1\r\n\r\nGET /m HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n"),
        resp("HTTP/1.1 204 No Content\r\n\r\n"),
        resp("HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\nETag: \"x\"\r\n\r\n"),
        resp(ok("ok"))},
       {{{"GET", "/n", 204, 0}, {"GET", "/m", 304, 0}, {"GET", "/after", 200, 2}}, true, true}},
      {"100 Continue comes before the request is queued",
       {req("POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"),
        resp("HTTP/1.1 100 Continue\r\n\r\n"), req("data"), resp(ok("ok"))},
       {{{"", "", 100, 0}, {"POST", "/up", 200, 2}}, true, true}},
      {"WebSocket: 101, then frames pass unparsed",
       {req(wsRequest), resp("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\n\r\n\x81\x05hello"),
        req("\x81\x9c\x01\x02\x03\x04GET /x HTTP/1.1\r\n\r\n"), resp(ok("framed"))},
       {{{"GET", "/ws", 101, 0}}, false, false}},
      {"only the whole first Connection value means upgrade",
       {req("GET /1 HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n"
            "GET /2 HTTP/1.1\r\nConnection: keep-alive\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n"
            "GET /3 HTTP/1.1\r\nConnection:\r\nConnection: upgrade\r\n\r\n"
            "GET /4 HTTP/1.1\r\nconnection: UPGRADE \r\n\r\n"
            "GET /hidden HTTP/1.1\r\n\r\n"),
        resp("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"), resp(kEmpty200),
        resp(kEmpty200), resp(kEmpty200), resp(kEmpty200)},
       {{{"GET", "/1", 400, 0},
         {"GET", "/2", 200, 0},
         {"GET", "/3", 200, 0},
         {"GET", "/4", 200, 0},
         {"", "", 200, 0}},
        false,
        true}},
      {"CONNECT is a request like any other",
       {req("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"
            "GET /after HTTP/1.1\r\n\r\n"),
        resp(kEmpty200 + kEmpty200)},
       {{{"CONNECT", "/", 200, 0}, {"GET", "/after", 200, 0}}, true, true}},
      {"TLS through the tunnel",
       {req("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 random bytes GET / HTTP/1.1\r\n\r\n"s),
        resp("\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03"s + kEmpty200)},
       {{}, false, false}},
      {"65 pipelined requests: the 65th is never queued", pipelined(65), pipelinedOutcome(65)},
      {"chunked body of 3 chunks counts 5000 decoded bytes",
       {req("GET /c HTTP/1.1\r\n\r\nGET /d HTTP/1.1\r\n\r\n"), resp(chunked5000()), resp(ok("abc"))},
       {{{"GET", "/c", 200, 5000}, {"GET", "/d", 200, 3}}, true, true}},
      {"body until close is logged at the end of the stream",
       {req("GET /stream HTTP/1.0\r\n\r\n"),
        resp("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(300, 'x')),
        resp("HTTP/1.1 200 OK\r\n\r\n")},  // still body
       {{{"GET", "/stream", 200, 300 + 19}}, true, true}},
      {"HEAD response with a length swallows the next response",
       {req("HEAD /h HTTP/1.1\r\n\r\nGET /g HTTP/1.1\r\n\r\n"),
        resp("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(nextResponse.size()) +
             "\r\n\r\n"),
        resp(nextResponse)},
       {{{"HEAD", "/h", 200, int64_t(nextResponse.size())}}, true, true}},
      {"response with no request waiting",
       {resp(ok("hi"))}, {{{"", "", 200, 2}}, true, true}},
      {"request target is re-encoded and reduced to path and query",
       {req("GET /caf\xc3\xa9/a\tb?q=\xff&r=%20 HTTP/1.1\r\n\r\n"
            "GET http://example.com:8080/x/y?z=1#frag HTTP/1.1\r\n\r\n"
            "GET http://example.com HTTP/1.1\r\n\r\n"
            "OPTIONS * HTTP/1.1\r\n\r\n"),
        resp(kEmpty200 + kEmpty200 + kEmpty200 + kEmpty200)},
       {{{"GET", "/caf%C3%A9/a%09b?q=%FF&r=%20", 200, 0},
         {"GET", "/x/y?z=1", 200, 0},
         {"GET", "/", 200, 0},
         {"OPTIONS", "*", 200, 0}},
        true,
        true}},
      {"control byte in the target stops the request side",
       {req("GET /a\x01z HTTP/1.1\r\n\r\n"), resp(kEmpty200)}, {{{"", "", 200, 0}}, false, true}},
      {"request body cut short is still queued",
       {req("POST /p HTTP/1.1\r\nContent-Length: 50\r\n\r\n0123456789"), {Dir::endRequests, ""},
        resp("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n")},
       {{{"POST", "/p", 413, 0}}, false, true}},
      {"response bodies cut short or broken are logged with the bytes so far",
       {req("GET /1 HTTP/1.1\r\n\r\n"),
        resp("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nZZ\r\n" +
             kEmpty200)},
       {{{"GET", "/1", 200, 5}}, true, false}},
      {"malformed response head stops the response side",
       {req("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"),
        resp(ok("ok") + "GARBAGE\r\n\r\n" + kEmpty200)},
       {{{"GET", "/1", 200, 2}}, true, false}},
  };
  return all;
}

TEST(Sniffer, LogsEachStreamOfTheTable) {
  // Each stream, fed in whole steps, must give exactly the expected outcome.
  for (const Case& c : cases()) EXPECT_EQ(run(c.steps, whole), c.want) << c.name;
}

TEST(Sniffer, AnySplitOfTheStreamGivesTheSameLog) {
  for (const Case& c : cases()) {
    const Outcome& want = c.want;
    // One byte per feed call is the finest split possible.
    EXPECT_EQ(run(c.steps, [](size_t, size_t len) { return std::vector<size_t>(len, 1); }), want)
        << c.name << " byte by byte";
    for (size_t i = 0; i < c.steps.size(); ++i) {
      for (size_t k = 1; k < c.steps[i].bytes.size(); ++k) {
        // k runs from 1 to length - 1, so both pieces are non-empty and every cut point inside
        // step i is tried.
        auto split = [&](size_t step, size_t len) {
          return step == i ? std::vector<size_t>{k, len - k} : std::vector<size_t>{len};
        };
        Outcome got = run(c.steps, split);
        // ASSERT ends the test at the first split that differs, so one failing case does not
        // report every cut.
        ASSERT_EQ(got, want) << c.name << " step " << i << " cut at " << k;
      }
    }
    // Seeded per case, so the random splits into pieces of 1 to 64 bytes repeat from run to run.
    std::mt19937 rng(42);
    for (int round = 0; round < 20; ++round) {
      auto split = [&](size_t, size_t len) {
        std::vector<size_t> pieces;
        while (len > 0) {
          size_t n = std::min(len, size_t(1 + rng() % 64));
          pieces.push_back(n);
          len -= n;
        }
        return pieces;
      };
      ASSERT_EQ(run(c.steps, split), want) << c.name << " random round " << round;
    }
  }
}

TEST(Sniffer, DurationRunsFromRequestHeadToResponseHead) {
  using namespace std::chrono_literals;
  Metrics metrics;
  PendingQueue queue;
  RequestSniffer requests(queue);
  ResponseSniffer responses(metrics, queue, "web");
  std::string head = "POST /slow HTTP/1.1\r\nContent-Length: 2\r\n\r\n";
  TimePoint beforeRequestHead = TimePoint::now();
  requests.feed(head.data(), head.size());
  TimePoint afterRequestHead = TimePoint::now();
  std::this_thread::sleep_for(20ms);  // the body comes later; the clock started at the head
  requests.feed("hi", 2);
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  TimePoint beforeResponseHead = TimePoint::now();
  responses.feed(response.data(), response.size());
  TimePoint afterResponseHead = TimePoint::now();
  std::this_thread::sleep_for(20ms);  // neither dur nor at wait for the body
  responses.feed("ok", 2);

  auto log = metrics.snapshot(200).log;
  ASSERT_EQ(log.size(), 1u);
  // The duration must cover at least the gap from the request head to the response head, which
  // includes the 20 ms sleep. It must be no more than the span bracketing both feeds, so the sleep
  // before the response body is not counted.
  EXPECT_GE(log[0].dur, since(afterRequestHead, beforeResponseHead));
  EXPECT_LE(log[0].dur, since(beforeRequestHead, afterResponseHead));
  // at is stamped while the response head is fed, between the two readings taken around that feed.
  EXPECT_FALSE(log[0].at.mono < beforeResponseHead.mono);
  EXPECT_FALSE(afterResponseHead.mono < log[0].at.mono);
}

TEST(PendingQueue, KeepsOrderAcrossWrapAndGrowthAndDropsWhenFull) {
  // After every operation the queue must match a deque model: an offer succeeds only below
  // kCapacity and a refused path is dropped, while take returns the oldest path, or false when the
  // queue is empty.
  PendingQueue q;
  std::deque<std::string> model;
  std::mt19937 rng(7);
  // next numbers the paths, so each one is unique and their order can be checked.
  int next = 0;
  for (int op = 0; op < 5000; ++op) {
    // Phases that mostly fill and mostly empty the queue, so the ring wraps at many sizes.
    bool filling = rng() % 100 < (op / 400 % 2 == 0 ? 75 : 30);
    if (filling) {
      std::string path = "/" + std::to_string(next++);
      bool taken = q.offer({"GET", path, TimePoint::now()});
      ASSERT_EQ(taken, model.size() < PendingQueue::kCapacity);
      if (taken) model.push_back(path);
    } else {
      pendingReq r;
      ASSERT_EQ(q.take(r), !model.empty());
      if (!model.empty()) {
        ASSERT_EQ(r.path, model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(q.size(), model.size());
  }
}

}  // namespace
}  // namespace quarvel
