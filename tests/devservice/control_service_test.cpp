/*
 * Tests the development control service. Each test opens it on a temporary database and
 * authorized_keys file, installs it on a FakeApi and sends real HTTP calls through devtest::call.
 * The fixture seeds three endpoints, a heartbeat interval, a latest version and a front port, and
 * restart() reopens the same database with new options to show what persists. The tests cover
 * bearer-token checks, key registration into authorized_keys, per-device pins chosen by the
 * X-Quarvel-Key header, session start, heartbeat and close, JSON errors for bad requests, release
 * downloads and refused options.
 */
#include "control_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "authorized_keys.h"
#include "devservice/http_call.h"
#include "loopback_ports.h"
#include "support/process.h"

namespace devservice {
namespace {

using devtest::call;
using devtest::Reply;
using nlohmann::json;
using testsupport::readFile;

class ControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before opening so that the download tests can put files into it.
    mkdir(dir.file("releases").c_str(), 0700);
    open(options());
  }

  ControlOptions options() {
    ControlOptions o;
    o.dbPath = dir.file("state.db");
    o.authorizedKeysPath = keysFile();
    o.token = "tok";
    o.account = {"ana", "ana@example.com"};
    // web has an empty host, api uses localhost and docs uses ::1. Later tests read entries by
    // index, so they rely on this order.
    o.endpoints = {{"web", "", 3000}, {"api", "localhost", 4000}, {"docs", "::1", 5000}};
    o.heartbeatInterval = 7;
    o.latestVersion = "0.12.0";
    o.releaseDir = dir.file("releases");
    o.frontPort = 18080;
    return o;
  }

  void open(ControlOptions o) {
    auto opened = ControlService::open(std::move(o));
    // A failed open stops the helper here and reports the service's error text.
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    service = opened.value();
    fake = std::make_unique<FakeApi>();
    service->installOn(*fake);
  }

  // Drops every handle and opens the same database again.
  void restart(ControlOptions o) {
    // Both handles are dropped, the fake first, before the same database path is opened with the
    // new options.
    fake.reset();
    service.reset();
    open(std::move(o));
  }

  Reply api(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& key = "") {
    // Every call carries the configured token. The key header is added only when a key is given,
    // so "" means a call from no registered device.
    devtest::Headers h = {{"Authorization", "Bearer tok"}};
    if (!key.empty()) h["X-Quarvel-Key"] = key;
    return call(fake->port(), method, path, body, h);
  }

  Reply registerKey(const std::string& line, const std::string& name) {
    return api("POST", "/api/agent/keys", json{{"public_key", line}, {"name", name}}.dump());
  }

  // slug -> {pinned, pinned_to} as the device with this key sees the list.
  std::map<std::string, std::pair<bool, std::string>> pins(const std::string& key, bool all = true) {
    // all=1 lists every endpoint with its pin details. Without it, endpoints pinned to another
    // device are left out.
    Reply r = api("GET", all ? "/api/agent/endpoints?all=1" : "/api/agent/endpoints", "", key);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::pair<bool, std::string>> out;
    json list = r.json()["endpoints"];
    // Each entry is reduced to its pinned flag and the name of the device that holds it.
    for (const auto& e : list) out[e["slug"]] = {e["pinned"], e["pinned_to"]};
    return out;
  }

  Reply startSession(const json& body) { return api("POST", "/api/agent/sessions", body.dump()); }
  json session(const std::string& endpoint = "") {
    // A minimal valid body. An endpoint slug is added only when given; otherwise the session gets
    // a URL named by its id.
    json b = {{"local_host", "localhost"}, {"local_port", 3000}, {"protocol", "http"}, {"agent_os", "linux"}};
    if (!endpoint.empty()) b["endpoint"] = endpoint;
    return b;
  }

  std::string keysFile() const { return dir.file("authorized_keys"); }

  testsupport::TempDir dir;
  std::shared_ptr<ControlService> service;
  std::unique_ptr<FakeApi> fake;
};

// Every refusal, whatever its status, must still be JSON with a non-empty message.
void expectJsonError(const Reply& r, int status, const std::string& context) {
  EXPECT_EQ(r.status, status) << context << ": " << r.body;
  EXPECT_EQ(r.contentType, "application/json") << context;
  EXPECT_FALSE(r.message().empty()) << context << ": " << r.body;
}

TEST_F(ControlServiceTest, EveryCallNeedsTheExactBearerToken) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "/api/agent/me"},           {"POST", "/api/agent/keys"},
      {"GET", "/api/agent/endpoints"},    {"POST", "/api/agent/endpoints/pin"},
      {"POST", "/api/agent/sessions"},    {"POST", "/api/agent/sessions/1/heartbeat"},
      {"DELETE", "/api/agent/sessions/1"}};
  // A missing header, a wrong or suffixed token, a lowercase scheme, a missing scheme and an empty
  // token must each get 401 on every route.
  const std::vector<std::optional<std::string>> badAuth = {
      std::nullopt, "Bearer wrong", "Bearer tok2", "bearer tok", "tok", "Bearer "};
  for (const auto& [method, path] : calls) {
    for (const auto& auth : badAuth) {
      devtest::Headers h;
      if (auth) h["Authorization"] = *auth;
      expectJsonError(call(fake->port(), method, path, "{}", h), 401, method + " " + path + " " + auth.value_or("-"));
    }
  }
  EXPECT_EQ(api("GET", "/api/agent/me").status, 200);
}

TEST_F(ControlServiceTest, MeReportsTheAccountWhichARestartKeeps) {
  // After a restart with an empty account the first account is still reported, so the database
  // keeps it from the first open.
  EXPECT_EQ(api("GET", "/api/agent/me").json(), (json{{"username", "ana"}, {"email", "ana@example.com"}}));
  ControlOptions o = options();
  o.account = {};
  restart(o);
  EXPECT_EQ(api("GET", "/api/agent/me").json(), (json{{"username", "ana"}, {"email", "ana@example.com"}}));
}

TEST_F(ControlServiceTest, RegisteringAuthorisesEachKeyOnceAtTheGateway) {
  // A new key gives 201 with its fingerprint, and its line is appended once.
  Reply r = registerKey(devtest::kKeyA, "laptop");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["fingerprint"], devtest::kFingerprintA);
  EXPECT_EQ(readFile(keysFile()), std::string(devtest::kKeyA) + "\n");

  // The same key again gives 200 and renames it, and authorized_keys is left as it was.
  r = registerKey(devtest::kKeyA, "laptop renamed");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["fingerprint"], devtest::kFingerprintA);
  EXPECT_EQ(readFile(keysFile()), std::string(devtest::kKeyA) + "\n");
  EXPECT_EQ(service->store().keyName(devtest::kFingerprintA), "laptop renamed");

  // An empty name is stored as "unnamed device", and the file keeps mode 0600 after the append.
  r = registerKey(devtest::kKeyEcdsa, "");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["fingerprint"], devtest::kFingerprintEcdsa);
  EXPECT_EQ(service->store().keyName(devtest::kFingerprintEcdsa), "unnamed device");
  EXPECT_EQ(readFile(keysFile()), std::string(devtest::kKeyA) + "\n" + devtest::kKeyEcdsa + "\n");
  EXPECT_EQ(testsupport::fileMode(keysFile()), 0600);
}

TEST_F(ControlServiceTest, RegisteringRefusesAnythingButOneKeyLine) {
  // b64 is the base64 part of the ed25519 line. It is reused to build lines with the wrong type
  // name or spacing.
  const std::string a = devtest::kKeyA, b64 = a.substr(a.find(' ') + 1), ecdsa = devtest::kKeyEcdsa;
  const std::string rsaPrefixed = "ssh-rsa " + b64;  // an ed25519 blob under another type name
  // Refused are: bodies that are not objects, missing or non-string fields, a type with no key, a
  // trailing comment or newline, two lines, key options, a leading or doubled space, an unknown or
  // mismatched type, a truncated blob, set bits after the end, a curve mismatch, bad base64
  // characters, a name with an escape and a 300-character name.
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "[]",
      R"({"name":"x"})",
      R"({"public_key":42})",
      json{{"public_key", a}, {"name", 7}}.dump(),
      json{{"public_key", "ssh-ed25519"}}.dump(),
      json{{"public_key", a + " comment"}}.dump(),
      json{{"public_key", a + "\n"}}.dump(),
      json{{"public_key", a + "\n" + devtest::kKeyB}}.dump(),
      json{{"public_key", "command=\"sh\" " + a}}.dump(),
      json{{"public_key", " " + a}}.dump(),
      json{{"public_key", "ssh-ed25519  " + b64}}.dump(),
      json{{"public_key", "ssh-foo " + b64}}.dump(),
      json{{"public_key", rsaPrefixed}}.dump(),
      json{{"public_key", "ssh-ed25519 " + b64.substr(0, b64.size() - 4)}}.dump(),  // key cut short
      json{{"public_key", ecdsa.substr(0, ecdsa.size() - 2) + "V="}}.dump(),         // bits after the end
      json{{"public_key", "ecdsa-sha2-nistp384 " + ecdsa.substr(ecdsa.find(' ') + 1)}}.dump(),
      json{{"public_key", "ssh-ed25519 AAAA*AAA"}}.dump(),
      json{{"public_key", a}, {"name", "evil\033[2Jname"}}.dump(),
      json{{"public_key", a}, {"name", std::string(300, 'n')}}.dump(),
  };
  for (const auto& body : bodies) {
    expectJsonError(api("POST", "/api/agent/keys", body), 400, body);
  }
  // No refused registration may write to the file or the store.
  EXPECT_EQ(readFile(keysFile()), "");
  EXPECT_FALSE(service->store().keyName(devtest::kFingerprintA));
}

TEST(AuthorizedKeys, KeepsForeignLinesAndRecognisesTheirKeys) {
  testsupport::TempDir dir;
  std::string path = dir.file("authorized_keys");
  std::string a = devtest::kKeyA;
  // A line with options and a comment, not written by the service and without a final line feed.
  std::string foreign = "command=\"x\" " + a + " someone@host";  // no final line feed
  testsupport::writeFile(path, foreign);
  auto keyA = parseAuthorizedKey(a), keyB = parseAuthorizedKey(devtest::kKeyB);
  ASSERT_TRUE(keyA.ok() && keyB.ok());
  // Key A already appears inside the foreign line, so authorising it writes nothing.
  ASSERT_TRUE(authorizeKey(path, keyA.value()).ok());
  EXPECT_EQ(readFile(path), foreign);
  ASSERT_TRUE(authorizeKey(path, keyB.value()).ok());
  // Adding key B first ends the foreign line with a line feed and then appends B's line.
  EXPECT_EQ(readFile(path), foreign + "\n" + devtest::kKeyB + "\n");
}

TEST_F(ControlServiceTest, PinsAreRelativeToTheDeviceNamedByTheKeyHeader) {
  ASSERT_EQ(registerKey(devtest::kKeyA, "laptop").status, 201);
  ASSERT_EQ(registerKey(devtest::kKeyB, "desktop").status, 201);
  using P = std::pair<bool, std::string>;

  // A device sees an unpinned endpoint with pinned false and an empty pinned_to. The list follows
  // seed order, so index 2 is docs.
  Reply r = api("GET", "/api/agent/endpoints?all=1", "", devtest::kFingerprintA);
  EXPECT_EQ(r.json()["endpoints"][2],
            (json{{"slug", "docs"}, {"local_host", "::1"}, {"local_port", 5000}, {"pinned", false}, {"pinned_to", ""}}));

  r = api("POST", "/api/agent/endpoints/pin", R"({"endpoints":["web","api"]})", devtest::kFingerprintA);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(pins(devtest::kFingerprintA), (std::map<std::string, P>{{"web", {true, ""}}, {"api", {true, ""}}, {"docs", {false, ""}}}));
  // Other devices see the pinning device's name in pinned_to. A call with no key header sees the
  // same list as a device that holds no pins.
  EXPECT_EQ(pins(devtest::kFingerprintB),
            (std::map<std::string, P>{{"web", {false, "laptop"}}, {"api", {false, "laptop"}}, {"docs", {false, ""}}}));
  EXPECT_EQ(pins(""), pins(devtest::kFingerprintB));
  // Without all=1 the endpoints pinned to another device are hidden, so only docs is left.
  EXPECT_EQ(pins(devtest::kFingerprintB, false), (std::map<std::string, P>{{"docs", {false, ""}}}));

  // Another device cannot take a pinned endpoint; it gets the free one.
  r = api("POST", "/api/agent/endpoints/pin", R"({"endpoints":["web","docs"]})", devtest::kFingerprintB);
  EXPECT_EQ(r.status, 200) << r.body;
  // The slug held elsewhere is listed under skipped, and the rest of the request still succeeds.
  EXPECT_EQ(r.json()["skipped"], json::array({"web"}));
  EXPECT_EQ(pins(devtest::kFingerprintB),
            (std::map<std::string, P>{{"web", {false, "laptop"}}, {"api", {false, "laptop"}}, {"docs", {true, ""}}}));

  // Pinning replaces the device's earlier choice; an empty list frees everything it held.
  ASSERT_EQ(api("POST", "/api/agent/endpoints/pin", R"({"endpoints":["api"]})", devtest::kFingerprintA).status, 200);
  EXPECT_EQ(pins(devtest::kFingerprintA)["web"], P(false, ""));
  ASSERT_EQ(api("POST", "/api/agent/endpoints/pin", R"({"endpoints":[]})", devtest::kFingerprintA).status, 200);
  EXPECT_EQ(pins(devtest::kFingerprintA), (std::map<std::string, P>{{"web", {false, ""}}, {"api", {false, ""}}, {"docs", {false, "desktop"}}}));
}

TEST_F(ControlServiceTest, PinRefusalsChangeNothing) {
  ASSERT_EQ(registerKey(devtest::kKeyA, "laptop").status, 201);
  ASSERT_EQ(api("POST", "/api/agent/endpoints/pin", R"({"endpoints":["web"]})", devtest::kFingerprintA).status, 200);
  auto before = pins(devtest::kFingerprintA);
  // No key header gives 400, an unregistered key gives 404, an unknown slug gives 404 even next to
  // a valid one, and malformed bodies give 400.
  const struct {
    std::string body, key;
    int status;
  } cases[] = {
      {R"({"endpoints":["api"]})", "", 400},
      {R"({"endpoints":["api"]})", devtest::kFingerprintB, 404},
      {R"({"endpoints":["api","nope"]})", devtest::kFingerprintA, 404},
      {R"({"endpoints":null})", devtest::kFingerprintA, 400},
      {R"({"endpoints":"api"})", devtest::kFingerprintA, 400},
      {R"({"endpoints":[1]})", devtest::kFingerprintA, 400},
      {R"({})", devtest::kFingerprintA, 400},
      {"{", devtest::kFingerprintA, 400},
  };
  for (const auto& c : cases) {
    expectJsonError(api("POST", "/api/agent/endpoints/pin", c.body, c.key), c.status, c.body + " " + c.key);
  }
  // Every refusal leaves A's earlier pin on web as it was.
  EXPECT_EQ(pins(devtest::kFingerprintA), before);
}

TEST_F(ControlServiceTest, SessionStartGrantsAPublicUrlAndAFreeRemotePort) {
  Reply r = startSession(session("web"));
  ASSERT_EQ(r.status, 201) << r.body;
  json s = r.json();
  EXPECT_GT(s["session_id"].get<int64_t>(), 0);
  EXPECT_EQ(s["endpoint"]["url"], "http://web.localhost:18080");
  EXPECT_EQ(s["heartbeat_interval"], 7);
  EXPECT_EQ(s["latest_version"], "0.12.0");
  int remote = s["remote_port"];
  // The port is assigned, but nothing listens on it yet.
  EXPECT_FALSE(isLoopbackPortListening(remote));

  json plain = startSession(session()).json();
  // A session without an endpoint is named by its session id under the front host.
  EXPECT_EQ(plain["endpoint"]["url"], "http://" + std::to_string(plain["session_id"].get<int64_t>()) + ".localhost:18080");
  EXPECT_NE(plain["remote_port"], remote);
  // The store maps each slug, or the id of a session without an endpoint, to its remote port.
  EXPECT_EQ(service->store().remotePortFor("web"), remote);
  EXPECT_EQ(service->store().remotePortFor(std::to_string(plain["session_id"].get<int64_t>())), plain["remote_port"]);

  ControlOptions o = options();
  o.frontPort = 0;
  o.latestVersion = "";
  restart(o);
  json direct = startSession(session()).json();
  EXPECT_EQ(direct["endpoint"]["url"], "http://127.0.0.1:" + std::to_string(direct["remote_port"].get<int>()));
  EXPECT_FALSE(direct.contains("latest_version"));
}

TEST_F(ControlServiceTest, SessionsStartedAtOnceGetDistinctRemotePorts) {
  // A slow picker of the lowest port no open session holds: two picks that overlap before
  // either session is stored choose the same port.
  std::vector<int> fewPorts;
  for (int p = 41001; p <= 41012; ++p) fewPorts.push_back(p);
  // The 5 ms sleep widens the gap between picking a port and storing the session. Distinct ports
  // here therefore show that overlapping starts never both receive the same port.
  auto slowLowest = [fewPorts](const std::vector<int>& taken) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int p : fewPorts) {
      if (std::find(taken.begin(), taken.end(), p) == taken.end()) return p;
    }
    // Returns 0 once all twelve ports are taken; the last start in the test expects 503 in that
    // state.
    return 0;
  };
  const struct {
    const char* name;
    std::function<int(const std::vector<int>&)> pick;
    int sessions;
  } cases[] = {
      {"free loopback ports", nullptr, 48},
      {"slow lowest unused port", slowLowest, int(fewPorts.size())},
  };
  for (const auto& c : cases) {
    ControlOptions o = options();
    // Each case gets its own database, so sessions left open by the first case hold no ports in
    // the second.
    o.dbPath = dir.file(std::string(c.name) + ".db");
    o.pickRemotePort = c.pick;
    restart(o);
    // One request first: the HTTP library sets itself up on its first request in a way
    // ThreadSanitizer cannot follow inside the uninstrumented library.
    api("GET", "/api/agent/me");
    // As many clients as the service has workers, so that many starts run at once (more
    // connections at once only overflow its small listen backlog).
    constexpr int kClients = 8;
    std::vector<Reply> replies(c.sessions);
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([&, k] {
        // Client k sends starts k, k+8, k+16 and so on, so each reply has its own slot. With 48
        // sessions, each of the 8 clients sends 6.
        for (int i = k; i < c.sessions; i += kClients) replies[i] = startSession(session());
      });
    }
    for (auto& t : clients) t.join();
    std::set<int> ports;
    for (const Reply& r : replies) {
      ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
      ports.insert(r.json()["remote_port"].get<int>());
    }
    // A repeated port would leave the set smaller than the number of sessions.
    EXPECT_EQ(ports.size(), size_t(c.sessions)) << c.name;
  }
  // Every port of the short list is held now.
  expectJsonError(startSession(session()), 503, "no port left");
}

TEST_F(ControlServiceTest, SessionStartRefusesBadRequests) {
  auto with = [this](const char* key, json value) {
    json b = session();
    // A discarded json value marks a field to remove rather than to set.
    if (value.is_discarded()) b.erase(key);
    else b[key] = value;
    return b.dump();
  };
  const json gone = json::value_t::discarded;
  // The port must be an integer from 1 to 65535 and the protocol must be http. A number as
  // local_host and a boolean as host_header are refused. Only an unknown endpoint slug gives 404
  // rather than 400.
  const struct {
    std::string body;
    int status;
  } cases[] = {
      {"", 400},
      {"[1,2]", 400},
      {with("local_port", gone), 400},
      {with("local_port", 0), 400},
      {with("local_port", 65536), 400},
      {with("local_port", -80), 400},
      {with("local_port", "3000"), 400},
      {with("local_port", 3000.5), 400},
      {with("protocol", gone), 400},
      {with("protocol", "tcp"), 400},
      {with("local_host", 1), 400},
      {with("host_header", false), 400},
      {with("endpoint", "nope"), 404},
  };
  for (const auto& c : cases) expectJsonError(api("POST", "/api/agent/sessions", c.body), c.status, c.body);
}

TEST_F(ControlServiceTest, HeartbeatsAddUpUsageUntilTheSessionCloses) {
  int64_t id = startSession(session()).json()["session_id"];
  std::string path = "/api/agent/sessions/" + std::to_string(id);
  Reply r = api("POST", path + "/heartbeat");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["latest_version"], "0.12.0");
  EXPECT_EQ(api("POST", path + "/heartbeat", R"({"bytes_in":1,"bytes_out":2,"requests":3})").status, 200);
  EXPECT_EQ(api("POST", path + "/heartbeat", R"({"bytes_in":10,"requests":30})").status, 200);
  auto usage = service->store().session(id)->usage;
  // The counters add up: bytes_in 1+10=11, bytes_out 2, requests 3+30=33. A field left out adds
  // nothing.
  EXPECT_EQ(std::vector<int64_t>({usage.bytesIn, usage.bytesOut, usage.requests}), std::vector<int64_t>({11, 2, 33}));

  EXPECT_EQ(api("DELETE", path).status, 200);
  // After DELETE the session refuses heartbeats but keeps its usage, and its remote port reads 0.
  expectJsonError(api("POST", path + "/heartbeat"), 404, "after close");
  EXPECT_EQ(service->store().session(id)->usage.bytesIn, 11);
  EXPECT_EQ(service->store().remotePortFor(std::to_string(id)), 0);
  // Unknown, zero, negative, non-numeric and overflowing ids all give 404, for both heartbeat and
  // close.
  for (const std::string unknown : {"999", "0", "-1", "abc", "99999999999999999999"}) {
    expectJsonError(api("POST", "/api/agent/sessions/" + unknown + "/heartbeat"), 404, unknown);
    expectJsonError(api("DELETE", "/api/agent/sessions/" + unknown), 404, unknown);
  }
}

TEST_F(ControlServiceTest, HeartbeatRefusesBadUsage) {
  int64_t id = startSession(session()).json()["session_id"];
  std::string path = "/api/agent/sessions/" + std::to_string(id) + "/heartbeat";
  // Refused are broken JSON, a non-object, a negative value, a string, a fraction and a value
  // beyond int64. None of them changes the totals.
  for (const std::string body : {"{", "[]", "0", R"({"bytes_in":-1})", R"({"bytes_out":"5"})", R"({"requests":1.5})",
                                 R"({"bytes_in":18446744073709551615})"}) {
    expectJsonError(api("POST", path, body), 400, body);
  }
  EXPECT_EQ(service->store().session(id)->usage.bytesIn, 0);
}

TEST_F(ControlServiceTest, UnknownPathsWrongMethodsAndBrokenRequestsGetJsonErrors) {
  expectJsonError(api("GET", "/api/agent/sessions"), 405, "GET sessions");
  expectJsonError(api("POST", "/api/agent/me"), 405, "POST me");
  expectJsonError(api("GET", "/api/agent/sessions/1/heartbeat"), 405, "GET heartbeat");
  expectJsonError(api("GET", "/api/agent/nope"), 404, "unknown path");
  // One byte over kMaxRequestBody gives 413, and a body nested 600000 levels deep gives 400.
  expectJsonError(api("POST", "/api/agent/keys", std::string(kMaxRequestBody + 1, 'x')), 413, "oversized");
  expectJsonError(api("POST", "/api/agent/keys", std::string(600000, '[') + std::string(400000, ']')), 400, "deep");

  // A request the HTTP layer itself refuses still gets a JSON message.
  std::string raw = devtest::rawExchange(fake->port(), "NONSENSE\r\n\r\n", false);
  EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
  EXPECT_NE(raw.find(R"({"message":)"), std::string::npos) << raw;
}

TEST_F(ControlServiceTest, DownloadsServeReleaseFilesAndNothingElse) {
  // Twelve bytes including a NUL, so the body must come back byte for byte.
  std::string asset("\x7f" "ELF\0\1binary", 12);
  testsupport::writeFile(dir.file("releases/quarvel-linux-amd64"), asset);
  testsupport::writeFile(dir.file("releases/.hidden"), "secret");
  testsupport::writeFile(dir.file("outside"), "secret");
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("releases/link").c_str()), 0);
  mkdir(dir.file("releases/sub").c_str(), 0700);
  testsupport::writeFile(dir.file("releases/sub/file"), "secret");

  // Downloads need no bearer token.
  Reply r = call(fake->port(), "GET", "/downloads/agent/quarvel-linux-amd64");  // no token needed
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, asset);
  EXPECT_EQ(r.contentType, "application/octet-stream");
  // Only regular, non-hidden files directly in releases are served. Symlinks, directories, nested
  // paths, empty names and traversal, plain or percent-encoded, all give 404.
  for (const std::string name : {"missing", ".hidden", "link", "sub", "sub/file", "../outside", "..%2Foutside",
                                 "%2e%2e%2foutside", "..", ""}) {
    expectJsonError(call(fake->port(), "GET", "/downloads/agent/" + name), 404, name);
  }
  expectJsonError(call(fake->port(), "POST", "/downloads/agent/quarvel-linux-amd64", "{}"), 405, "POST");
}

TEST_F(ControlServiceTest, RestartKeepsKeysPinsAndSessions) {
  ASSERT_EQ(registerKey(devtest::kKeyA, "laptop").status, 201);
  ASSERT_EQ(api("POST", "/api/agent/endpoints/pin", R"({"endpoints":["api"]})", devtest::kFingerprintA).status, 200);
  int64_t id = startSession(session("api")).json()["session_id"];
  ControlOptions o = options();
  // The new seed changes api's host and port, but the pin on it survives.
  o.endpoints = {{"api", "127.0.0.1", 4001}};  // reseeding changes the target, not the pin
  // With the keys file gone, the restart must write it again from the stored keys.
  unlink(keysFile().c_str());                 // a fresh gateway directory
  restart(o);

  EXPECT_EQ(readFile(keysFile()), std::string(devtest::kKeyA) + "\n");
  // The key is still known after the restart, so registering it again gives 200 and not 201.
  EXPECT_EQ(registerKey(devtest::kKeyA, "laptop").status, 200);
  Reply r = api("GET", "/api/agent/endpoints?all=1", "", devtest::kFingerprintA);
  EXPECT_EQ(r.json()["endpoints"][1],
            (json{{"slug", "api"}, {"local_host", "127.0.0.1"}, {"local_port", 4001}, {"pinned", true}, {"pinned_to", ""}}));
  EXPECT_EQ(api("POST", "/api/agent/sessions/" + std::to_string(id) + "/heartbeat").status, 200);
  // Session ids keep rising after a restart instead of starting over.
  EXPECT_GT(startSession(session()).json()["session_id"].get<int64_t>(), id);
}

TEST_F(ControlServiceTest, ScriptedAnswersGoFirstAndTheServiceAnswersTheRest) {
  // once() puts one scripted answer ahead of the installed service. The second call falls through
  // to the service, and both calls are recorded.
  fake->once("GET", "/api/agent/me", devservice::json(503, R"({"message":"maintenance"})"));
  EXPECT_EQ(api("GET", "/api/agent/me").status, 503);
  EXPECT_EQ(api("GET", "/api/agent/me").status, 200);
  EXPECT_EQ(fake->requests("GET", "/api/agent/me").size(), 2u);
}

TEST(ControlServiceOptions, BadSeedsAndMissingTokenAreRefused) {
  testsupport::TempDir dir;
  // Refused are slugs with an uppercase letter, a leading digit, a dot or a trailing hyphen, an
  // empty slug, port 0 and an empty token. Each fails at open with a message.
  const std::vector<std::pair<std::string, ReservedEndpoint>> cases = {
      {"tok", {"Web", "", 80}},   {"tok", {"1web", "", 80}}, {"tok", {"web.x", "", 80}},
      {"tok", {"web-", "", 80}},  {"tok", {"", "", 80}},     {"tok", {"web", "", 0}},
      {"", {"web", "", 80}},
  };
  for (const auto& [token, endpoint] : cases) {
    ControlOptions o;
    o.dbPath = dir.file("db");
    o.authorizedKeysPath = dir.file("keys");
    o.token = token;
    o.endpoints = {endpoint};
    auto opened = ControlService::open(o);
    EXPECT_FALSE(opened.ok()) << endpoint.slug;
    EXPECT_FALSE(opened.error().text().empty());
  }
}

}  // namespace
}  // namespace devservice
