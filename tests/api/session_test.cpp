/*
 * Tests the session layer (startSession, heartbeat, heartbeatCycle, heartbeatLoop and
 * stopSessions) against a FakeApi, using a real App's tunnels, heartbeat, update and quit state.
 * The checks cover exact request bodies, what each answer status does to a tunnel's session, note
 * and usage counters, the heartbeat label shared by all tunnels, the latest version learnt from
 * answers, and the events told. sessionsFor bundles the App's parts into the Sessions value that
 * every call takes. The last test checks that usage counted by concurrent relay threads is never
 * lost or sent twice.
 */
#include "api/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_api.h"
#include "state/app.h"
#include "state/version.h"
#include "support/recorded_events.h"

namespace quarvel {
namespace {

using devservice::FakeApi;
using devservice::json;

// These are the label texts heartbeatCycle sets after a failed cycle and after a restart. They are
// compared byte for byte, including their escape sequences.
const std::string kHiccup = "\033[38;5;222mnetwork hiccup, retrying\033[38;5;252m";
const std::string kRecovered = "\033[38;5;222msession recovered\033[38;5;252m";
// Nothing listens here: requests fail at once without an answer.
const std::string kClosedApi = "http://127.0.0.1:1";

// Counts closes and notes whether App::mu was free at the time: closing waits for the
// gateway, so it must not run under the lock.
class CountingListener : public RemoteListener {
 public:
  explicit CountingListener(App& app) : app_(app) {}
  void close() override {
    closes++;
    // If try_lock succeeds, no thread held App::mu during close. The lock is released again at
    // once.
    if (app_.mu.try_lock()) {
      app_.mu.unlock();
    } else {
      closedUnderLock = true;
    }
  }
  std::atomic<int> closes{0};
  std::atomic<bool> closedUnderLock{false};

 private:
  App& app_;
};

// Aims the ApiTarget at the App's configured API with its token and fingerprint, and uses
// noEvents() as the event sink.
Sessions sessionsFor(App& a) {
  return {ApiTarget{a.cfg.api, a.cfg.token, a.fingerprint}, a.tunnels, a.heartbeat, a.update, a.quit, noEvents()};
}

class SessionTest : public ::testing::Test {
 protected:
  // fake is declared before app, so the App's Config can take the fake's base URL.
  SessionTest() : app(Config{fake.baseUrl(), "", "", "tok"}) {}

  // A sessionID of 0 means the tunnel has no session yet, and the next cycle starts one. The
  // reference stays valid while app.tunnels holds the tunnel.
  Tunnel& addTunnel(int64_t sessionID = 0) {
    auto t = app.newTunnel();
    t->name = "http";
    t->localHost = "localhost";
    t->localPort = 3000;
    t->sessionID = sessionID;
    app.tunnels.push_back(t);
    return *t;
  }
  static void setUsage(Tunnel& t, int64_t in, int64_t out, int64_t reqs) {
    t.bytesIn = in;
    t.bytesOut = out;
    t.requests = reqs;
  }
  static void expectUsage(const Tunnel& t, int64_t in, int64_t out, int64_t reqs) {
    EXPECT_EQ(t.bytesIn.load(), in);
    EXPECT_EQ(t.bytesOut.load(), out);
    EXPECT_EQ(t.requests.load(), reqs);
  }

  FakeApi fake;
  App app;
};

#ifdef __APPLE__
// kOS must match the agent_os value that startSession sends.
const std::string kOS = "darwin";
#else
const std::string kOS = "linux";
#endif

TEST_F(SessionTest, StartRequestBodyIsExact) {
  struct Case {
    std::string localHost, slug, hostHeader;
    int port;
    std::string body;
  };
  // Keys are sorted. endpoint and host_header appear only when slug and hostHeader are non-empty,
  // while local_host is sent even when empty.
  const std::string head = R"({"agent_os":")" + kOS + R"(","agent_version":")" + agentVersion + R"(",)";
  const Case cases[] = {
      {"localhost", "", "", 3000, head + R"("local_host":"localhost","local_port":3000,"protocol":"http"})"},
      {"", "", "", 80, head + R"("local_host":"","local_port":80,"protocol":"http"})"},
      {"[::1]", "web", "rewrite", 8080,
       head + R"("endpoint":"web","host_header":"rewrite","local_host":"[::1]","local_port":8080,"protocol":"http"})"},
  };
  // A 500 answer keeps each call to one request, so only its body is under test.
  fake.on("POST", "/api/agent/sessions", json(500, "{}"));
  for (const Case& c : cases) {
    fake.clearRequests();
    Tunnel t(app.mu);
    t.localHost = c.localHost;
    t.slug = c.slug;
    t.hostHeader = c.hostHeader;
    t.localPort = c.port;
    startSession(sessionsFor(app), t);
    auto reqs = fake.requests("POST", "/api/agent/sessions");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

TEST_F(SessionTest, StartOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::string note;  // expected note after the call
    int hbInterval;
  };
  const std::string granted = R"("session_id":42,"endpoint":{"url":"https://a.example"},"remote_port":40001)";
  const Case cases[] = {
      {"granted", 201, "{" + granted + R"(,"heartbeat_interval":30})", true, "", 30},
      {"interval zero", 201, "{" + granted + R"(,"heartbeat_interval":0})", true, "", 10},
      {"interval negative", 201, "{" + granted + R"(,"heartbeat_interval":-5})", true, "", 10},
      {"interval absent", 201, "{" + granted + "}", true, "", 10},
      {"keys in other case", 201, R"({"Session_ID":42,"Endpoint":{"URL":"https://a.example"},"Remote_Port":40001})",
       true, "", 10},
      {"id zero", 201, R"({"session_id":0,"remote_port":5})", false, "HTTP 201", 10},
      {"id missing, message", 201, R"({"message":"quota reached"})", false, "quota reached", 10},
      {"200 is not 201", 200, "{" + granted + "}", false, "HTTP 200", 10},
      {"202 with message", 202, "{" + granted + R"(,"message":"later"})", false, "later", 10},
      {"404 with message", 404, R"({"message":"endpoint not found"})", false, "endpoint not found", 10},
      {"html error page", 502, "<html>bad gateway</html>", false, "HTTP 502", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.once("POST", "/api/agent/sessions", json(c.status, c.body));
    // hbInterval is reset to 10 in each case. Only the granted case changes it, to 30. An interval
    // of zero, a negative interval or no interval leaves 10.
    app.heartbeat.hbInterval = 10;
    Tunnel t(app.mu);
    t.sessionID = 7;
    t.url = "https://old.example";
    t.remotePort = 1;
    t.note = "old reason";
    // Only a 201 with a non-zero session_id succeeds, and success clears the note. Failure keeps
    // the old session, URL and port, and sets the note to the message or "HTTP <status>".
    EXPECT_EQ(startSession(sessionsFor(app), t), c.ok);
    EXPECT_EQ(t.note, c.note);
    EXPECT_EQ(app.heartbeat.hbInterval, c.hbInterval);
    if (c.ok) {
      EXPECT_EQ(t.sessionID, 42);
      EXPECT_EQ(t.url, "https://a.example");
      EXPECT_EQ(t.remotePort, 40001);
    } else {
      EXPECT_EQ(t.sessionID, 7);
      EXPECT_EQ(t.url, "https://old.example");
      EXPECT_EQ(t.remotePort, 1);
    }
  }
}

TEST_F(SessionTest, StartWithoutAnswerKeepsTheTransportError) {
  App offline(Config{kClosedApi, "", "", "tok"});
  offline.update.latestVersion = "0.12.0";
  Tunnel t(offline.mu);
  EXPECT_FALSE(startSession(sessionsFor(offline), t));
  // With no answer, the note carries the transport error naming the URL, and the learnt
  // latestVersion is left alone.
  EXPECT_NE(t.note.find(kClosedApi + "/api/agent/sessions"), std::string::npos) << t.note;
  EXPECT_EQ(t.sessionID, 0);
  EXPECT_EQ(offline.update.latestVersion, "0.12.0");
}

TEST_F(SessionTest, LatestVersionIsLearntFromEveryAnswer) {
  fake.once("POST", "/api/agent/sessions", json(403, R"({"message":"no","latest_version":"0.12.0"})"));
  Tunnel t(app.mu);
  EXPECT_FALSE(startSession(sessionsFor(app), t));
  EXPECT_EQ(app.update.latestVersion, "0.12.0");

  // An empty version never clears what was learnt; a heartbeat of any status teaches too.
  fake.once("POST", "/api/agent/sessions/3/heartbeat", json(200, R"({"latest_version":""})"));
  EXPECT_EQ(heartbeat(sessionsFor(app), 3, {}), 200);
  EXPECT_EQ(app.update.latestVersion, "0.12.0");
  fake.once("POST", "/api/agent/sessions/3/heartbeat", json(404, R"({"latest_version":"0.9.0"})"));
  EXPECT_EQ(heartbeat(sessionsFor(app), 3, {}), 404);
  EXPECT_EQ(app.update.latestVersion, "0.9.0");
}

TEST_F(SessionTest, HeartbeatBody) {
  fake.on("POST", "/api/agent/sessions/12/heartbeat", json(200, "{}"));
  EXPECT_EQ(heartbeat(sessionsFor(app), 12, {}), 200);
  EXPECT_EQ(heartbeat(sessionsFor(app), 12, {0, 0, 1}), 200);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. The body must carry it
  // unchanged, and the negative value too.
  EXPECT_EQ(heartbeat(sessionsFor(app), 12, {-5, 9007199254740993, 0}), 200);
  auto reqs = fake.requests("POST", "/api/agent/sessions/12/heartbeat");
  ASSERT_EQ(reqs.size(), 3u);
  // All-zero usage sends no body and no Content-Type.
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].body, R"({"bytes_in":0,"bytes_out":0,"requests":1})");
  EXPECT_EQ(reqs[2].body, R"({"bytes_in":-5,"bytes_out":9007199254740993,"requests":0})");

  App offline(Config{kClosedApi, "", "", "tok"});
  // A heartbeat that gets no answer returns status 0.
  EXPECT_EQ(heartbeat(sessionsFor(offline), 12, {1, 1, 1}), 0);
}

// One tunnel with usage (100, 200, 3) and a listener meets one heartbeat answer and, where
// the session is restarted, one session answer.
TEST_F(SessionTest, CycleOutcomes) {
  struct Case {
    const char* name;
    int hbStatus;
    std::string startBody;  // empty: no restart expected
    int startStatus;
    int64_t sessionID;  // after the cycle
    std::string note;
    bool usageKept;
    bool listenerClosed;
    std::string label;
  };
  const std::string fresh = R"({"session_id":8,"endpoint":{"url":"https://new.example"},"remote_port":40002})";
  // 200 takes the usage out and labels the cycle "just now". 5xx keeps usage and session and
  // labels a hiccup. 204, 3xx and 404 restart the session. A successful restart closes and drops
  // the listener and labels recovery. A failed restart keeps session 7 and the listener, and sets
  // the note.
  const Case cases[] = {
      {"accepted", 200, "", 0, 7, "", false, false, "just now"},
      {"server error", 503, "", 0, 7, "", true, false, kHiccup},
      {"other 5xx", 500, "", 0, 7, "", true, false, kHiccup},
      {"204 restarts", 204, fresh, 201, 8, "", true, true, kRecovered},
      {"404, restart fails", 404, R"({"message":"over quota"})", 402, 7, "over quota", true, false, "just now"},
      {"3xx restarts", 302, fresh, 201, 8, "", true, true, kRecovered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.tunnels.clear();
    fake.clearRequests();
    {
      // hbLabel is reset under App::mu so each case shows the label its own cycle set.
      MutexLock lock(app.mu);
      app.heartbeat.hbLabel = "stale";
    }
    Tunnel& t = addTunnel(7);
    auto listener = std::make_shared<CountingListener>(app);
    t.listener = listener;
    setUsage(t, 100, 200, 3);
    fake.once("POST", "/api/agent/sessions/7/heartbeat", json(c.hbStatus, "{}"));
    if (!c.startBody.empty()) fake.once("POST", "/api/agent/sessions", json(c.startStatus, c.startBody));

    heartbeatCycle(sessionsFor(app));

    EXPECT_EQ(fake.requests("POST", "/api/agent/sessions").size(), c.startBody.empty() ? 0u : 1u);
    EXPECT_EQ(t.sessionID, c.sessionID);
    EXPECT_EQ(t.note, c.note);
    if (c.usageKept) {
      expectUsage(t, 100, 200, 3);
    } else {
      expectUsage(t, 0, 0, 0);
    }
    EXPECT_EQ(listener->closes.load(), c.listenerClosed ? 1 : 0);
    EXPECT_EQ(t.listener == nullptr, c.listenerClosed);
    // In no case may close run while App::mu is held.
    EXPECT_FALSE(listener->closedUnderLock.load());
    EXPECT_EQ(app.heartbeat.hbLabel, c.label);
  }
}

TEST_F(SessionTest, CycleWithoutAnswerKeepsUsageAndSession) {
  App offline(Config{kClosedApi, "", "", "tok"});
  auto t = offline.newTunnel();
  t->sessionID = 7;
  setUsage(*t, 1, 2, 3);
  offline.tunnels.push_back(t);
  // With no answer, the cycle keeps the session and every counter, and reports a hiccup.
  heartbeatCycle(sessionsFor(offline));
  expectUsage(*t, 1, 2, 3);
  EXPECT_EQ(t->sessionID, 7);
  EXPECT_EQ(offline.heartbeat.hbLabel, kHiccup);
}

TEST_F(SessionTest, CycleLabelPrefersHiccupOverRecovery) {
  const std::string fresh = R"({"session_id":21,"endpoint":{"url":"https://n.example"},"remote_port":40003})";
  Tunnel& never = addTunnel(0);  // never had a session: started in the cycle
  Tunnel& flaky = addTunnel(5);
  fake.on("POST", "/api/agent/sessions", json(201, fresh));
  fake.on("POST", "/api/agent/sessions/5/heartbeat", json(502, "{}"));

  heartbeatCycle(sessionsFor(app));
  EXPECT_EQ(never.sessionID, 21);
  EXPECT_EQ(flaky.sessionID, 5);
  // One tunnel recovered and another hit a 502 in the same cycle, and the hiccup label wins.
  EXPECT_EQ(app.heartbeat.hbLabel, kHiccup);

  // Next cycle: the recovered tunnel heartbeats normally and the other one is fine again.
  fake.on("POST", "/api/agent/sessions/21/heartbeat", json(200, "{}"));
  fake.on("POST", "/api/agent/sessions/5/heartbeat", json(200, "{}"));
  heartbeatCycle(sessionsFor(app));
  EXPECT_EQ(app.heartbeat.hbLabel, "just now");

  // A missing session that starts alone turns the label to the recovery text.
  app.tunnels.clear();
  addTunnel(0);
  heartbeatCycle(sessionsFor(app));
  EXPECT_EQ(app.heartbeat.hbLabel, kRecovered);
}

TEST_F(SessionTest, LoopSleepsAFullIntervalFirstAndStopsOnQuit) {
  fake.on("POST", "/api/agent/sessions/4/heartbeat", json(200, "{}"));
  addTunnel(4);
  app.heartbeat.hbInterval = 1;

  QuitSignal stopped;
  // Because quit is already set, the loop returns before any heartbeat.
  stopped.set();
  Sessions stoppedSessions = sessionsFor(app);
  heartbeatLoop(Sessions{stoppedSessions.api, app.tunnels, app.heartbeat, app.update, stopped, noEvents()});
  EXPECT_TRUE(fake.requests().empty()) << "returns at once without a heartbeat";

  auto start = std::chrono::steady_clock::now();
  std::thread loop([this] { heartbeatLoop(sessionsFor(app)); });
  bool two = fake.waitFor("POST", "/api/agent/sessions/4/heartbeat", 2, std::chrono::seconds(10));
  auto elapsed = std::chrono::steady_clock::now() - start;
  app.quit.set();
  loop.join();
  ASSERT_TRUE(two);
  // With a 1 s interval, two heartbeats take at least 2 s, which shows the loop sleeps before each
  // heartbeat.
  EXPECT_GE(elapsed, std::chrono::seconds(2));  // each heartbeat follows a full sleep
  size_t sent = fake.requests().size();
  // No further requests arrive in the 1.2 s after quit, so the loop really ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(fake.requests().size(), sent);
}

// The stop request wakes the interval's wait: a loop in a long interval ends at once.
TEST_F(SessionTest, LoopEndsInTheMiddleOfALongInterval) {
  addTunnel(4);
  // A loop that missed the stop would run well past the 10 s wait, so the ready check fails
  // instead of passing late.
  app.heartbeat.hbInterval = 30;  // a loop that missed the stop still ends, late
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread loop([&] {
    heartbeatLoop(sessionsFor(app));
    ended.set_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait
  app.quit.set();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  loop.join();
  EXPECT_TRUE(fake.requests().empty());
}

// What became of a tunnel is told once per change: a start that keeps failing for the same
// reason is one failure, an announced version one offer.
TEST_F(SessionTest, TellsWhatBecameOfTheTunnels) {
  testsupport::RecordedEvents told;
  Sessions s{ApiTarget{app.cfg.api, app.cfg.token, app.fingerprint}, app.tunnels, app.heartbeat, app.update, app.quit, told};
  Tunnel& t = addTunnel();
  t.name = "web";
  fake.once("POST", "/api/agent/sessions", json(403, R"({"message":"quota reached"})"));
  fake.once("POST", "/api/agent/sessions", json(403, R"({"message":"quota reached"})"));
  fake.once("POST", "/api/agent/sessions",
            json(201, R"({"session_id":4,"endpoint":{"url":"https://a.example"},"remote_port":40001,"latest_version":"0.12.0"})"));
  fake.once("POST", "/api/agent/sessions/4/heartbeat", json(404, R"({"latest_version":"0.12.0"})"));
  fake.once("POST", "/api/agent/sessions",
            json(201, R"({"session_id":5,"endpoint":{"url":"https://b.example"},"remote_port":40002})"));
  fake.on("DELETE", "/api/agent/sessions/5", json(204, ""));

  // The first start fails with 403, and the cycle's retry fails with the same message, so only one
  // failure is told. The next start succeeds and announces 0.12.0. The 404 heartbeat then forces a
  // restart, and its 0.12.0 is not offered again.
  EXPECT_FALSE(startSession(s, t));
  EXPECT_EQ(heartbeatCycle(s), "just now");  // the same failure again
  EXPECT_EQ(heartbeatCycle(s), kRecovered);  // started
  EXPECT_EQ(heartbeatCycle(s), kRecovered);  // rejected and restarted
  stopSessions(s);
  // A first session is told by the listener, once the tunnel is reachable.
  EXPECT_EQ(told.lines(), (std::vector<std::string>{"tunnel failed web: quota reached", "update offered 0.12.0",
                                                    "tunnel restarted web https://b.example 40002", "tunnel stopped web"}));
}

// The loop tells a cycle's outcome when it differs from the last one it told.
TEST_F(SessionTest, LoopTellsTheHeartbeatWhenItsOutcomeChanges) {
  testsupport::RecordedEvents told;
  Sessions s{ApiTarget{app.cfg.api, app.cfg.token, app.fingerprint}, app.tunnels, app.heartbeat, app.update, app.quit, told};
  addTunnel(4);
  app.heartbeat.hbInterval = 1;
  // The answers run ok, failed, ok, ok. Only changes are told, so four heartbeats give three
  // lines.
  fake.once("POST", "/api/agent/sessions/4/heartbeat", json(200, "{}"));
  fake.once("POST", "/api/agent/sessions/4/heartbeat", json(503, "{}"));
  fake.on("POST", "/api/agent/sessions/4/heartbeat", json(200, "{}"));
  std::thread loop([&] { heartbeatLoop(s); });
  bool four = fake.waitFor("POST", "/api/agent/sessions/4/heartbeat", 4, std::chrono::seconds(20));
  app.quit.set();
  loop.join();
  ASSERT_TRUE(four);
  EXPECT_EQ(told.lines(), (std::vector<std::string>{"heartbeat ok just now", "heartbeat failed " + kHiccup,
                                                    "heartbeat ok just now"}));
}

TEST_F(SessionTest, StopSessionsReportsLeftoverUsageThenDeletes) {
  // Tunnels are handled in list order. A tunnel with leftover usage gets one last heartbeat before
  // its DELETE, and the status of that heartbeat does not stop the DELETE.
  addTunnel(5);                          // nothing to report: DELETE only
  setUsage(addTunnel(6), 0, 0, 1);       // one last heartbeat, then DELETE
  setUsage(addTunnel(0), 9, 9, 9);       // no session: nothing at all
  fake.on("POST", "/api/agent/sessions/6/heartbeat", json(503, "{}"));  // result ignored

  stopSessions(sessionsFor(app));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "DELETE /api/agent/sessions/5");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /api/agent/sessions/6/heartbeat");
  EXPECT_EQ(reqs[1].body, R"({"bytes_in":0,"bytes_out":0,"requests":1})");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "DELETE /api/agent/sessions/6");
  EXPECT_EQ(reqs[2].body, "");
  // stopSessions deletes the sessions but leaves sessionID set.
  EXPECT_EQ(app.tunnels[0]->sessionID, 5);  // sessions are closed, not forgotten
}

// Relay threads add usage while heartbeats take it out; the service randomly accepts or
// fails. Whatever it accepted plus what is still counted must equal everything added.
TEST_F(SessionTest, UsageIsNeverLostOrCountedTwice) {
  std::mutex acceptedMu;
  int64_t accepted[3] = {0, 0, 0};
  std::mt19937 rng(12345);
  fake.fallback([&](const devservice::RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(acceptedMu);
    // Two answers in five accept. Only accepted bodies add to accepted, so usage from failed
    // heartbeats must stay in the tunnels.
    static const int statuses[] = {200, 200, 500, 502, 503};
    int status = statuses[rng() % 5];
    if (status == 200 && !r.body.empty()) {
      auto body = nlohmann::json::parse(r.body);
      accepted[0] += body["bytes_in"].get<int64_t>();
      accepted[1] += body["bytes_out"].get<int64_t>();
      accepted[2] += body["requests"].get<int64_t>();
    }
    return json(status, "{}");
  });
  addTunnel(1);
  addTunnel(2);

  std::atomic<int64_t> added[3] = {0, 0, 0};
  std::atomic<bool> relaysDone{false};
  std::vector<std::thread> relays;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  // Four relay threads add to randomly chosen tunnels for 800 ms. Each keeps its own totals and
  // adds them to added once, at the end.
  for (int i = 0; i < 4; ++i) {
    relays.emplace_back([&, i] {
      std::mt19937 r(i);
      int64_t mine[3] = {0, 0, 0};
      while (std::chrono::steady_clock::now() < until) {
        Tunnel& t = *app.tunnels[r() % 2];
        int64_t in = r() % 5000, out = r() % 70000;
        t.bytesIn.fetch_add(in);
        t.bytesOut.fetch_add(out);
        t.requests.fetch_add(1);
        mine[0] += in;
        mine[1] += out;
        mine[2] += 1;
        if (r() % 64 == 0) std::this_thread::yield();
      }
      for (int k = 0; k < 3; ++k) added[k] += mine[k];
    });
  }
  std::thread beats([&] {
    while (!relaysDone.load()) heartbeatCycle(sessionsFor(app));
    // Three cycles after the relays stop let some heartbeats run after the last addition.
    for (int i = 0; i < 3; ++i) heartbeatCycle(sessionsFor(app));  // some after the last addition
  });
  for (auto& r : relays) r.join();
  relaysDone = true;
  beats.join();

  std::lock_guard<std::mutex> lock(acceptedMu);
  int64_t left[3] = {0, 0, 0};
  for (const auto& t : app.tunnels) {
    left[0] += t->bytesIn.load();
    left[1] += t->bytesOut.load();
    left[2] += t->requests.load();
  }
  EXPECT_GT(fake.requests().size(), 20u);  // heartbeats really overlapped the relays
  // Each counter must satisfy accepted plus what is left equals what was added. A heartbeat that
  // drops or repeats usage breaks this.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(accepted[k] + left[k], added[k].load()) << "counter " << k;
  // The statuses used are 200 and 5xx, which keep the session, so neither tunnel is restarted.
  for (const auto& t : app.tunnels) EXPECT_TRUE(t->sessionID == 1 || t->sessionID == 2);
}

}  // namespace
}  // namespace quarvel
