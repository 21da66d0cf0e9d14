/*
 * Tests for the event log, which is opened on a path or a file descriptor, takes LogEvents through
 * emit from any thread and writes them as one JSON object per line until close. The tests check
 * the line format, the redaction of secrets in headers and free text, the 0600 mode, and appending
 * across reopenings. They also check that a stalled writer makes emit drop events instead of
 * waiting, and that a later "dropped" line counts what was lost. Write errors are reported once
 * through the options callback, and a removed file is recreated.
 */
#include "inspect/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "inspect/log_events.h"
#include "support/process.h"

namespace quarvel {
namespace {

using nlohmann::json;

// Parsing is done with exceptions off, so a malformed line becomes a discarded value instead of
// throwing; callers catch it with is_object.
std::vector<json> lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line, nullptr, false));
  return out;
}

// Polls up to 500 times, 10 ms apart (about five seconds), then checks once more.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The request carries Authorization and Cookie values and the response carries Set-Cookie; none of
// these values may reach the file.
Exchange secretExchange() {
  Exchange e;
  e.conn.tunnel = "web";
  e.request.emplace();
  e.request->method = "GET";
  e.request->path = "/me";
  e.request->headers = {{"Authorization", "Bearer tok-123"}, {"Cookie", "sid=cookie-456"}};
  e.response.emplace();
  e.response->status = 200;
  e.response->headers = {{"Set-Cookie", "sid=cookie-789"}};
  e.response->body.size = 5;
  return e;
}

TEST(EventLogTest, AppendsOneJsonObjectPerLineInOrderWithoutSecrets) {
  testsupport::TempDir dir;
  std::string path = dir.file("events.ndjson");
  // Both runs open the same path, so the 10 lines expected below (5 per run) show that opening
  // appends.
  for (int run = 0; run < 2; ++run) {
    // The first option lists strings to redact wherever they appear; the second is the error
    // report callback.
    auto opened = EventLog::open(path, {{"qv_authtoken_secret"}, nullptr});
    ASSERT_TRUE(opened.ok());
    auto log = opened.value();
    log->emit(startEvent("0.11.0", {"http", "3000"}, ""));
    log->emit(exchangeEvent(secretExchange()));
    // Secrets that travel in fields or texts of any event.
    LogEvent odd{"link"};
    odd.fields["note"] = "reconnecting: denied for qv_authtoken_secret\nAuthorization: Bearer tok-123";
    odd.fields["headers"] = json::array({json::array({"Proxy-Authorization", "Basic cHc="})});
    odd.fields["cookie"] = "sid=cookie-456";
    log->emit(std::move(odd));
    // The label has terminal colour escapes, which the written line must not keep (see the "label"
    // check below).
    log->emit(heartbeatEvent(false, "\033[38;5;222mnetwork hiccup, retrying\033[38;5;252m"));
    log->emit(stopEvent(0));
    EXPECT_TRUE(log->close());
  }
  EXPECT_EQ(testsupport::fileMode(path), 0600);
  std::string text = testsupport::readFile(path);
  for (const char* secret : {"tok-123", "cookie-456", "cookie-789", "cHc=", "qv_authtoken_secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto got = lines(text);
  ASSERT_EQ(got.size(), 10u);
  std::vector<std::string> events;
  for (const json& j : got) {
    ASSERT_TRUE(j.is_object()) << text;
    ASSERT_TRUE(j["time"].is_string());
    events.push_back(j["event"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "exchange", "link", "heartbeat", "stop", "start", "exchange",
                                              "link", "heartbeat", "stop"}));
  EXPECT_TRUE(text.starts_with("{\"time\":"));
  EXPECT_EQ(got[1]["status"], 200);
  EXPECT_EQ(got[1]["bytes"]["response"], 5);
  EXPECT_EQ(got[3]["label"], "network hiccup, retrying");
  // The secret listed at open and the header value inside free text are both replaced, while the
  // header name stays.
  EXPECT_EQ(got[2]["note"], "reconnecting: denied for [redacted]\nAuthorization: [redacted]");
}

// What a log writing into a pipe nobody reads yet did with the events `emit` gives it: the
// events written (their "n" in order) and the count the "dropped" lines gave.
struct Blocked {
  // The "n" of each event that was not a "dropped" line, in the order it was written.
  std::vector<int> written;
  uint64_t dropped = 0;
  bool emitsReturned = false;
};

Blocked emitWhileBlocked(int count, const std::function<LogEvent(int)>& event) {
  Blocked out;
  int p[2];
  // If no pipe can be made, emitsReturned stays false and the test fails on it.
  if (pipe2(p, O_CLOEXEC) != 0) return out;
  // Shrinking the pipe to 4096 bytes makes the writer block after a few lines.
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  // The reader below gets end of file only once the write end is closed, which is left to
  // log.close.
  EventLog log(p[1], "", {});
  // The writer blocks on the pipe and the queue fills up; an emit that waited for the writer
  // would wait until the reader below starts.
  auto emitting = std::async(std::launch::async, [&] {
    for (int i = 0; i < count; ++i) log.emit(event(i));
  });
  // Until this returns, no reader exists, so the emits can finish only if emit never waits for the
  // writer.
  out.emitsReturned = emitting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  });
  // Every emit has to be finished before close, so no event is emitted after the log has ended.
  emitting.wait();
  EXPECT_TRUE(log.close(std::chrono::seconds(10)));
  reader.join();
  close(p[0]);
  for (const json& j : lines(text)) {
    EXPECT_TRUE(j.is_object());
    if (!j.is_object()) continue;
    if (j["event"] == "dropped") {
      out.dropped += j["count"].get<uint64_t>();
    } else {
      out.written.push_back(j["n"]);
    }
  }
  return out;
}

TEST(EventLogTest, AFullQueueDropsAndALaterLineCountsThem) {
  const int emitted = 5000;
  Blocked got = emitWhileBlocked(emitted, [](int i) {
    LogEvent e{"seq"};
    e.fields["n"] = i;
    return e;
  });
  EXPECT_TRUE(got.emitsReturned) << "an emit waited for the writer";
  // Lines that were written keep their emit order, even with gaps where events were dropped.
  EXPECT_TRUE(std::is_sorted(got.written.begin(), got.written.end()));
  EXPECT_GT(got.dropped, 0u);
  // Each event is either written or counted in a "dropped" line, never lost silently.
  EXPECT_EQ(got.written.size() + got.dropped, uint64_t(emitted));
}

TEST(EventLogTest, AQueueOfLargeEventsIsBoundedByItsBytes) {
  // Exchanges with paths near the parser's head limit: far fewer of them fit than small ones.
  const std::string path = "/" + std::string(80 * 1024, 'p');
  const int emitted = 300;
  Blocked got = emitWhileBlocked(emitted, [&](int i) {
    Exchange x;
    x.request.emplace();
    x.request->method = "GET";
    x.request->path = path;
    LogEvent e = exchangeEvent(x);
    e.fields["n"] = i;
    return e;
  });
  EXPECT_TRUE(got.emitsReturned);
  EXPECT_GT(got.dropped, 0u);
  EXPECT_EQ(got.written.size() + got.dropped, uint64_t(emitted));
  // What was queued at most: the queue's budget, and one batch the writer had taken before it.
  EXPECT_LE(got.written.size() * path.size(), 2 * EventLog::kQueueBytes);
}

TEST(EventLogTest, AWriteErrorIsReportedOnceAndLoggingGoesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  // The reports are collected under a lock because the callback may run on the writer's thread.
  EventLog::Options opts{{}, [&](const std::string& text) {
                           std::lock_guard<std::mutex> lock(mu);
                           reports.push_back(text);
                         }};
  auto reported = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return reports;
  };
  {
    // A full disk.
    auto opened = EventLog::open("/dev/full", opts);
    ASSERT_TRUE(opened.ok());
    auto log = opened.value();
    for (int i = 0; i < 50; ++i) {
      log->emit(stopEvent(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(log->close());
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_NE(reported()[0].find("No space left on device"), std::string::npos) << reported()[0];
  }
  reports.clear();

  // A file removed under the agent: reported, and a new file takes the next events after the
  // count of those lost.
  testsupport::TempDir dir;
  std::string path = dir.file("events.ndjson");
  auto opened = EventLog::open(path, opts);
  ASSERT_TRUE(opened.ok());
  auto log = opened.value();
  log->emit(startEvent("0.11.0", {}, ""));
  ASSERT_TRUE(eventually([&] { return !testsupport::readFile(path).empty(); }));
  // The file is removed once the first line is in it. The next event is then lost and counted, so
  // the new file holds a "dropped" line with count 1, then the link and stop events.
  ASSERT_EQ(unlink(path.c_str()), 0);
  log->emit(linkEvent(false, "reconnecting"));
  ASSERT_TRUE(eventually([&] { return reported().size() == 1; }));
  EXPECT_NE(reported()[0].find("removed"), std::string::npos) << reported()[0];
  log->emit(linkEvent(true, ""));
  log->emit(stopEvent(0));
  EXPECT_TRUE(log->close());
  EXPECT_EQ(reported().size(), 1u);
  auto got = lines(testsupport::readFile(path));
  ASSERT_EQ(got.size(), 3u) << testsupport::readFile(path);
  EXPECT_EQ(got[0]["event"], "dropped");
  EXPECT_EQ(got[0]["count"], 1);
  EXPECT_EQ(got[1]["event"], "link");
  EXPECT_EQ(got[1]["state"], "up");
  EXPECT_EQ(got[2]["event"], "stop");
  EXPECT_EQ(testsupport::fileMode(path), 0600);
}

}  // namespace
}  // namespace quarvel
