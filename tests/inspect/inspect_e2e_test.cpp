// The agent binary with QUARVEL_INSPECT and QUARVEL_LOG, its traffic through the development
// service's real sshd and public front.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "inspect/exchange_json.h"
#include "inspect/inspect_fixture.h"
#include "loopback_ports.h"

namespace inspecttest {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 2 MiB of pseudo-random bytes from a fixed seed, the same on every run, each byte the low eight
// bits of one generator output.
const std::string kBig = [] {
  std::mt19937 rng(14);
  std::string s(2 * 1024 * 1024, '\0');
  for (char& c : s) c = char(rng());
  return s;
}();

// The local service: a chunked JSON answer for /hooks, 2 MiB for /big, a short text else.
std::string answer(const RawService::Request& r) {
  // The chunked body comes in chunks of 8, 3 and 0xa bytes, 21 in all, which the tests expect as
  // response_bytes and body_size. The cookie is one the event log must not show.
  if (r.target.starts_with("/hooks")) {
    return "HTTP/1.1 201 Created\r\nX-Reply: one\r\ncontent-type: application/json\r\n"
           "Set-Cookie: sid=srv-cookie-secret\r\nTransfer-Encoding: chunked\r\n\r\n"
           "8\r\n{\"ok\":tr\r\n3\r\nue,\r\na\r\n\"n\":[1,2]}\r\n0\r\n\r\n";
  }
  if (r.target == "/big") return httpResponse(200, kBig, "Content-Type: application/octet-stream\r\n");
  return httpResponse(200, "answer to " + r.target, "Content-Type: text/plain\r\n");
}

// [name, value] pairs of a head's fields, in order.
json fieldsOf(const std::string& head) {
  json out = json::array();
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);  // the start line
  while (std::getline(in, line) && line != "\r") {
    size_t colon = line.find(':');
    // The value starts after the colon and its spaces and drops the CR that getline leaves. For
    // X-Dup: one followed by CR, colon is 5, v is 7, and the length is 11 - 1 - 7 = 3, giving one.
    size_t v = line.find_first_not_of(' ', colon + 1);
    out.push_back({line.substr(0, colon), line.substr(v, line.size() - 1 - v)});
  }
  return out;
}

std::string decoded(const json& message) {
  std::string out;
  // Message bodies arrive base64 encoded in the JSON; a body that does not decode fails the test.
  EXPECT_TRUE(quarvel::base64Decode(message["body"].get<std::string>(), out));
  return out;
}

class InspectE2E : public ::testing::Test {
 protected:
  httplib::Client inspector() {
    // A new client per call, on the inspector port chosen when the agent was spawned, with a 10
    // second read timeout.
    httplib::Client c("127.0.0.1", run.inspectPort);
    c.set_read_timeout(10, 0);
    return c;
  }

  json get(const std::string& path) {
    auto r = inspector().Get(path);
    // A failed request or a status other than 200 gives null; a body that is not JSON parses to a
    // discarded value instead of throwing.
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }

  // The newest exchange with this path, waiting for it to be captured.
  json newest(const std::string& path) {
    // The list is newest first, so the first match is the newest; found stays null if none shows
    // up within 10 seconds.
    json found;
    eventually(
        [&] {
          json list = get("/api/exchanges");
          for (const json& s : list["exchanges"]) {
            if (s["path"] != path) continue;
            found = s;
            return true;
          }
          return false;
        },
        10s);
    return found;
  }

  // fields must be whole lines, each ending in CRLF, since they are pasted between Host and
  // Content-Length.
  std::string post(const std::string& path, const std::string& body, const std::string& fields = "") {
    return run.viaFront("POST " + path + " HTTP/1.1\r\n" + run.frontHost() + fields +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // Each test gets its own development service and local service; start() then spawns the agent.
  AgentRun run{answer};
};

TEST_F(InspectE2E, CapturesAPostAndItsChunkedAnswerByteExact) {
  ASSERT_TRUE(run.start()) << run.agent->out();
  const std::string body = R"({"event":"payment.succeeded","amount":4200})";
  std::string request = "POST /hooks?src=e2e HTTP/1.1\r\n" + run.frontHost() +
                        "content-type: application/json\r\nX-Dup: one\r\nX-Dup: two\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Sent raw through the public front, so the duplicate X-Dup fields and the lower-case names
  // reach the agent exactly as written.
  std::string response = run.viaFront(request);
  ASSERT_TRUE(response.starts_with("HTTP/1.1 201")) << response;

  json s = newest("/hooks?src=e2e");
  ASSERT_TRUE(s.is_object()) << run.agent->out();
  EXPECT_EQ(s["method"], "POST");
  EXPECT_EQ(s["status"], 201);
  EXPECT_EQ(s["request_bytes"], body.size());
  EXPECT_EQ(s["response_bytes"], 21);
  json d = get("/api/exchanges/" + std::to_string(s["id"].get<int>()));

  // What the local service got is what the client sent, and what the inspector shows.
  auto got = run.local.received();
  ASSERT_FALSE(got.empty());
  // Byte-exact: the head and body the local service read equal the request bytes that entered the
  // front.
  EXPECT_EQ(got.back().head + got.back().body, request);
  // Both X-Dup lines appear as separate pairs in their order, not merged.
  EXPECT_EQ(d["request"]["headers"], fieldsOf(got.back().head));
  EXPECT_EQ(d["request"]["target"], "/hooks?src=e2e");
  EXPECT_EQ(d["request"]["http_version"], "HTTP/1.1");
  EXPECT_EQ(decoded(d["request"]), body);
  EXPECT_EQ(d["request"]["truncated"], false);

  EXPECT_EQ(d["response"]["status"], 201);
  EXPECT_EQ(d["response"]["reason"], "Created");
  EXPECT_EQ(d["response"]["headers"], fieldsOf(answer(got.back())));
  EXPECT_EQ(decoded(d["response"]), R"({"ok":true,"n":[1,2]})");
  EXPECT_EQ(d["response"]["body_size"], 21);

  // The gateway names the client's address for the forwarded channel.
  EXPECT_EQ(d["connection"]["remote_address"], "127.0.0.1");
  EXPECT_GT(d["connection"]["remote_port"].get<int>(), 0);
  EXPECT_TRUE(d["replay_of"].is_null());
}

TEST_F(InspectE2E, KeepsTheFirst256KiBOfA2MiBBodyAndItsSize) {
  ASSERT_TRUE(run.start()) << run.agent->out();
  std::string response = post("/big", kBig);
  // The relayed answer is whole, head plus all 2 MiB, even though the capture keeps only the first
  // 256 KiB.
  ASSERT_EQ(response.size(), response.find("\r\n\r\n") + 4 + kBig.size());

  json s = newest("/big");
  ASSERT_TRUE(s.is_object());
  json d = get("/api/exchanges/" + std::to_string(s["id"].get<int>()));
  for (const char* side : {"request", "response"}) {
    SCOPED_TRACE(side);
    // Each side reports the full 2 MiB as body_size and sets truncated, while the kept bytes are
    // exactly the first 256 KiB.
    EXPECT_EQ(d[side]["body_size"], kBig.size());
    EXPECT_EQ(d[side]["truncated"], true);
    std::string kept = decoded(d[side]);
    EXPECT_EQ(kept.size(), 256u * 1024);
    EXPECT_TRUE(kept == kBig.substr(0, kept.size()));
  }
}

TEST_F(InspectE2E, ReplaysStraightToTheLocalServiceOnlyForItsOwnPage) {
  ASSERT_TRUE(run.start()) << run.agent->out();
  ASSERT_TRUE(post("/hooks", R"({"amount":1})", "Content-Type: application/json\r\n").starts_with("HTTP/1.1 201"));
  json s = newest("/hooks");
  ASSERT_TRUE(s.is_object());
  std::string replayPath = "/api/exchanges/" + std::to_string(s["id"].get<int>()) + "/replay";
  std::string own = "http://127.0.0.1:" + std::to_string(run.inspectPort);
  // Counted first so it can be shown later that no refused call reached the local service.
  size_t before = run.local.received().size();

  // Another site's page, or a name that someone else's DNS points here, gets nothing.
  auto cli = inspector();
  auto r = cli.Post(replayPath, {{"Origin", "http://attacker.example"}}, "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  httplib::Client rebound("127.0.0.1", run.inspectPort);
  // Every request from this client names another host in Host, as a browser would after that name
  // was pointed at loopback.
  rebound.set_default_headers({{"Host", "attacker.example:" + std::to_string(run.inspectPort)}});
  for (int i = 0; i < 2; ++i) {
    auto res = i == 0 ? rebound.Get("/api/exchanges") : rebound.Post(replayPath, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    // The refusal carries neither captured data nor a CORS header, for both the list and the
    // replay.
    EXPECT_EQ(res->body.find("/hooks"), std::string::npos);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(run.local.received().size(), before);

  // With the page's own Origin the replay runs, its body replaced by the one given in the JSON
  // request.
  r = cli.Post(replayPath, {{"Origin", own}}, R"({"body":"{\"amount\":2}"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  json replayed = json::parse(r->body);
  EXPECT_EQ(replayed["replay_of"], s["id"]);
  EXPECT_EQ(replayed["status"], 201);
  auto got = run.local.received();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().body, R"({"amount":2})");
  // The captured Content-Type field is sent again with the replacement body.
  EXPECT_NE(got.back().head.find("Content-Type: application/json\r\n"), std::string::npos);

  json listed = get("/api/exchanges?limit=1")["exchanges"];
  ASSERT_EQ(listed.size(), 1u);
  // The replay is captured as a new exchange, the newest, linked back by replay_of.
  EXPECT_EQ(listed[0]["id"], replayed["id"]);
  EXPECT_EQ(listed[0]["replay_of"], s["id"]);
}

TEST_F(InspectE2E, KeepsTheNewest500Of600Exchanges) {
  ASSERT_TRUE(run.start()) << run.agent->out();
  // All 600 requests share one keep-alive connection to the front.
  Client c(run.service->frontPort());
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(c.roundTrip("GET /n" + std::to_string(i) + " HTTP/1.1\r\n" + run.frontHost() + "\r\n")
                    .starts_with("HTTP/1.1 200"))
        << i;
  }
  ASSERT_TRUE(newest("/n599").is_object());
  json list = get("/api/exchanges?limit=1000")["exchanges"];
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front()["path"], "/n599");
  // Newest first: /n0 through /n99 were evicted, so /n100 is the oldest kept.
  EXPECT_EQ(list.back()["path"], "/n100");
  int oldest = list.back()["id"];
  // get() maps the 404 for an evicted id to null.
  EXPECT_EQ(get("/api/exchanges/" + std::to_string(oldest - 1)), json());  // evicted: 404
  EXPECT_EQ(get("/api/exchanges/" + std::to_string(oldest))["path"], "/n100");
}

TEST_F(InspectE2E, EventStreamDeliversEachNewExchange) {
  ASSERT_TRUE(run.start()) << run.agent->out();
  std::mutex mu;
  std::string seen;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto cli = inspector();
    // The callback runs on the reader thread as data arrives; returning false once done is set
    // ends the stream.
    cli.Get("/api/events", [&](const char* data, size_t len) {
      std::lock_guard<std::mutex> lock(mu);
      seen.append(data, len);
      return !done.load();
    });
  });
  auto seenText = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  };
  // The stream opens with a retry line before any event.
  ASSERT_TRUE(eventually([&] { return seenText().starts_with("retry:"); }, 10s));
  for (const char* path : {"/live-1", "/live-2"}) {
    ASSERT_TRUE(run.viaFront(std::string("GET ") + path + " HTTP/1.1\r\n" + run.frontHost() + "\r\n").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(eventually([&] { return seenText().find("\"path\":\"" + std::string(path) + "\"") != std::string::npos; }, 10s))
        << seenText();
  }
  // Each exchange arrives as a server-sent event named exchange whose data is a JSON object.
  EXPECT_NE(seenText().find("event: exchange\ndata: {"), std::string::npos);
  done = true;
  run.viaFront("GET /last HTTP/1.1\r\n" + run.frontHost() + "\r\n");  // the reader gives up at its next event
  reader.join();
}

TEST_F(InspectE2E, EventLogLinesAreOrderedJsonWithoutSecrets) {
  // The event log alone, without the inspector, sees every exchange too.
  ASSERT_TRUE(run.start(AgentOptions("", "events"))) << run.agent->out();
  // The gateway forwards as soon as it listens; the online line is written by the thread that
  // asked it to, which may come a moment later than a request sent at once.
  ASSERT_TRUE(eventually([&] { return testsupport::readFile(run.logPath()).find("\"online\"") != std::string::npos; }, 10s));
  // Three request fields carry credentials, which the log must leave out, like the answer's cookie
  // and the service token.
  ASSERT_TRUE(post("/hooks", "{}",
                   "Authorization: Bearer req-auth-secret\r\nCookie: sid=req-cookie-secret\r\n"
                   "Proxy-Authorization: Basic cHWpzNugv8AfixO1\r\n")
                  .starts_with("HTTP/1.1 201"));
  ASSERT_TRUE(eventually([&] { return testsupport::readFile(run.logPath()).find("/hooks") != std::string::npos; }, 10s));
  // SIGTERM must end the agent with status 0, after which the log is complete with its stop line.
  EXPECT_EQ(run.stop(), 0);

  std::string text = testsupport::readFile(run.logPath());
  for (const std::string& secret : std::vector<std::string>{"req-auth-secret", "req-cookie-secret", "cHWpzNugv8AfixO1",
                                                             "srv-cookie-secret", run.service->token()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The log file is readable and writable by its owner only.
  EXPECT_EQ(testsupport::fileMode(run.logPath()), 0600);

  std::vector<std::string> events;
  std::string lastTime;
  json online, exchange;
  for (const json& line : parseLines(text)) {
    ASSERT_TRUE(line.is_object()) << text;
    ASSERT_TRUE(line["time"].is_string());
    // Comparing as text works because these UTC times have one fixed width, with milliseconds
    // always three digits.
    EXPECT_LE(lastTime, line["time"].get<std::string>());  // RFC 3339 in UTC sorts as text
    lastTime = line["time"];
    events.push_back(line["event"]);
    if (line["event"] == "tunnel" && line["state"] == "online") online = line;
    if (line["event"] == "exchange" && line["path"] == "/hooks") exchange = line;
  }
  // At least start, link, tunnel, exchange and stop.
  ASSERT_GE(events.size(), 5u) << text;
  EXPECT_EQ(events.front(), "start");
  EXPECT_EQ(events.back(), "stop");
  // Index of the first event of that name, or the count of events when there is none.
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  // Online once reachable: after the link came up and the gateway listens for the tunnel.
  EXPECT_LT(at("start"), at("link"));
  EXPECT_LT(at("link"), at("tunnel"));
  EXPECT_LT(at("tunnel"), at("exchange"));
  // The online line carries the public URL the front serves this tunnel on, the same host that
  // frontHost() sends.
  EXPECT_EQ(online["url"], "http://1.localhost:" + std::to_string(run.service->frontPort())) << online;
  EXPECT_GT(online["remote_port"].get<int>(), 0);
  EXPECT_EQ(exchange["method"], "POST");
  EXPECT_EQ(exchange["status"], 201);
  EXPECT_EQ(exchange["tunnel"], "http");
}

// A socket that holds 127.0.0.1:port, or -1 when something else already does.
int hold(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = devservice::loopbackAddress(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(InspectE2E, InspectOneMovesPastABusyPort) {
  int held = hold(4040);  // busy either way
  // With QUARVEL_INSPECT=1 the agent must move to a free port from 4041 to 4049 and name it in its
  // start line.
  ASSERT_TRUE(run.start(AgentOptions("1", "events"))) << run.agent->out();
  json start = run.logLines().front();
  ASSERT_EQ(start["event"], "start");
  std::string address = start["inspector"];
  ASSERT_TRUE(address.starts_with("127.0.0.1:404")) << address;
  // The 10-character prefix checked above, host and colon, is dropped to leave the port.
  run.inspectPort = std::stoi(address.substr(10));
  EXPECT_GT(run.inspectPort, 4040);
  EXPECT_LE(run.inspectPort, 4049);
  EXPECT_TRUE(get("/api/exchanges")["exchanges"].is_array());
  EXPECT_TRUE(run.agent->waitForOutput("inspector http://" + address, 10s)) << run.agent->out();
  // The held socket is closed only after the checks, and only if this test opened it.
  if (held >= 0) close(held);
}

TEST_F(InspectE2E, ALogWriteErrorIsShownOnTheDashboardAndTheAgentGoesOn) {
  // Writes to /dev/full fail with ENOSPC; the agent prints that error and still relays and exits
  // 0.
  ASSERT_TRUE(run.start(AgentOptions("", "/dev/full"))) << run.agent->out();
  EXPECT_TRUE(run.agent->waitForOutput("event log: write: No space left on device", 10s)) << run.agent->out();
  EXPECT_TRUE(run.viaFront("GET /still HTTP/1.1\r\n" + run.frontHost() + "\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(run.stop(), 0);
}

// Run as a service, the agent's standard output goes nowhere: why it could not start must
// reach the event log.
TEST(InspectStartUp, FailuresBeforeRunningReachTheEventLog) {
  struct Case {
    const char* name;
    AgentOptions opts;
    const char* printed;  // on standard output, and the reason in the log
  };
  // The options are inspect, log and token, plus arguments. With log set to -, the event lines are
  // read below from the agent's standard error. Token none clears QUARVEL_AUTHTOKEN.
  const Case cases[] = {
      {"no authtoken", AgentOptions("", "-", "none"), "No authtoken configured."},
      {"sessions refused", AgentOptions("", "-", "wrong-token"), "invalid or missing authtoken"},
      {"no endpoint", AgentOptions("", "-", "", {"--host=127.0.0.1"}), "No reserved endpoints yet."},
      {"inspector address", AgentOptions("nowhere", "-"), "QUARVEL_INSPECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun run([](const RawService::Request&) { return httpResponse(200, ""); });
    auto agent = run.spawn(c.opts);
    // Each case must end with exit status 1 within 30 seconds.
    ASSERT_EQ(agent->wait(30s), 1) << agent->out();
    EXPECT_NE(agent->out().find(c.printed), std::string::npos) << agent->out();
    auto lines = parseLines(agent->err());
    ASSERT_GE(lines.size(), 2u) << agent->err();
    for (const json& l : lines) EXPECT_TRUE(l.is_object()) << agent->err();
    EXPECT_EQ(lines.front()["event"], "start");
    const json& stop = lines.back();
    EXPECT_EQ(stop["event"], "stop");
    EXPECT_EQ(stop["status"], 1);
    // The stop line repeats, as its reason, the text printed for the user.
    EXPECT_NE(stop["reason"].get<std::string>().find(c.printed), std::string::npos) << stop;
    // The reason carries no escape byte, so terminal styling of the printed text stays out of the
    // log.
    EXPECT_EQ(stop["reason"].get<std::string>().find("\033"), std::string::npos) << stop;
  }
}

}  // namespace
}  // namespace inspecttest
