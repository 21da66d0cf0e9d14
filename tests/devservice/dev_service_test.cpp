/*
 * Tests the development service end to end, mostly through the fixture below: each test starts a
 * DevService in its own temporary state directory with a "web" endpoint. Tests register a fresh
 * ssh-keygen key through the bearer-authenticated agent API and log in at the SSH gateway with the
 * OpenSSH client run as a child. Others restart the service and check that token, host key, file
 * modes and logins survive. They also kill sshd and wait for its return, or route a request
 * through the front port to a local app by an ssh -R forward or by the agent binary. When the
 * service binary is built, it is checked for its printed settings, a clean SIGTERM stop, and exit
 * code 2 on bad options.
 */
#include "dev_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <thread>

#include "devservice/http_call.h"
#include "loopback_ports.h"
#include "support/http_app.h"
#include "support/process.h"

namespace devservice {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::readFile;

std::string portOf(const std::string& sshHost) { return sshHost.substr(sshHost.rfind(':') + 1); }
std::string userOf(const std::string& sshHost) { return sshHost.substr(0, sshHost.find('@')); }
std::string hostOf(const std::string& sshHost) {
  size_t at = sshHost.find('@') + 1;
  return sshHost.substr(at, sshHost.rfind(':') - at);
}

// OpenSSH's client with only the given key and no user configuration.
std::vector<std::string> sshArgs(const std::string& sshHost, const std::string& key) {
  // An empty config file and IdentitiesOnly make the given key the only one offered, and BatchMode
  // makes a refused key fail instead of prompting. Host keys are accepted and written nowhere. The
  // destination is the last element, so callers that add options insert them before it.
  return {"/usr/bin/ssh", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=5",
          "-p", portOf(sshHost), userOf(sshHost) + "@" + hostOf(sshHost)};
}

// Runs "ssh … true" and returns its exit status: 0 when the key is accepted, nonzero when refused,
// and -2 when wait gives no status within 20 s.
int sshLogin(const std::string& sshHost, const std::string& key) {
  auto args = sshArgs(sshHost, key);
  args.push_back("true");
  Child c(args, {});
  return c.wait(20s).value_or(-2);
}

// A fresh ed25519 key made by ssh-keygen; returns its "<type> <base64>" line.
std::string makeKey(const std::string& path) {
  // An empty passphrase lets the key be used under BatchMode without a prompt.
  Child c({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path}, {});
  EXPECT_EQ(c.wait(20s), 0);
  std::string pub = readFile(path + ".pub");
  // The .pub line is "<type> <base64> test"; cutting at the last space drops the comment.
  return pub.substr(0, pub.rfind(' '));
}

// Polls every 100 ms until the deadline, then tries pred once more, so a condition met right at
// the limit still counts.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

class DevServiceTest : public ::testing::Test {
 protected:
  // Every call points at the same dir/state, so starting again with options() reuses the earlier
  // service's state.
  DevServiceOptions options() {
    DevServiceOptions o;
    o.stateDir = dir.file("state");
    // Sessions below ask for this endpoint by the name "web", and its public URL is web.localhost.
    o.endpoints = {{"web", "", 3000}};
    return o;
  }

  // EXPECT rather than ASSERT: a failed start is reported, and the service is still returned.
  std::unique_ptr<DevService> start(DevServiceOptions o) {
    auto d = std::make_unique<DevService>(std::move(o));
    quarvel::Error err = d->start();
    EXPECT_TRUE(err.ok()) << err.text();
    return d;
  }

  devtest::Reply api(DevService& d, const std::string& method, const std::string& path, const std::string& body = "") {
    return devtest::call(d.api().port(), method, path, body, {{"Authorization", "Bearer " + d.token()}});
  }

  testsupport::TempDir dir;
};

// The first login must fail because no key is registered yet. Deleting authorized_keys before the
// restart checks that the registered key comes back from the service's state rather than from the
// old file.
TEST_F(DevServiceTest, RegisteredKeyLogsInAtTheGatewayAlsoAfterARestart) {
  std::string key = dir.file("id_ed25519"), line = makeKey(key);
  auto d = start(options());
  EXPECT_NE(sshLogin(d->sshHost(), key), 0);
  ASSERT_EQ(api(*d, "POST", "/api/agent/keys", nlohmann::json{{"public_key", line}, {"name", "box"}}.dump()).status, 201);
  EXPECT_EQ(sshLogin(d->sshHost(), key), 0);

  std::string token = d->token(), hostKey = readFile(d->gateway().hostKeyPath() + ".pub");
  int sshPort = d->gateway().port();
  // stop must already free the SSH port, before the object is destroyed.
  d->stop();
  EXPECT_FALSE(isLoopbackPortListening(sshPort));
  d.reset();
  unlink(dir.file("state/gateway/authorized_keys").c_str());

  d = start(options());
  EXPECT_EQ(d->token(), token);
  EXPECT_EQ(readFile(d->gateway().hostKeyPath() + ".pub"), hostKey);  // agents trust the key they saw first
  EXPECT_EQ(testsupport::fileMode(dir.file("state/token")), 0600);
  EXPECT_EQ(testsupport::fileMode(dir.file("state")), 0700);
  EXPECT_EQ(sshLogin(d->sshHost(), key), 0);
}

// Agents in another network namespace reach the service at an address of its own.
TEST_F(DevServiceTest, ApiAndGatewayServeAtTheGivenAddress) {
  std::string key = dir.file("id_ed25519"), line = makeKey(key);
  DevServiceOptions o = options();
  o.address = "127.0.0.2";
  auto d = start(o);
  ASSERT_EQ(d->apiUrl().rfind("http://127.0.0.2:", 0), 0u) << d->apiUrl();
  EXPECT_EQ(hostOf(d->sshHost()), "127.0.0.2");
  httplib::Client client(d->apiUrl());
  client.set_bearer_token_auth(d->token());
  auto r = client.Post("/api/agent/keys", nlohmann::json{{"public_key", line}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(sshLogin(d->sshHost(), key), 0);
  // The loopback listener stays for the service's own liveness checks.
  EXPECT_TRUE(isLoopbackPortListening(d->gateway().port()));
}

TEST_F(DevServiceTest, GatewayComesBackAfterSshdDies) {
  std::string key = dir.file("id_ed25519"), line = makeKey(key);
  auto d = start(options());
  ASSERT_EQ(api(*d, "POST", "/api/agent/keys", nlohmann::json{{"public_key", line}}.dump()).status, 201);
  std::string pidFile = dir.file("state/gateway/sshd.pid");
  // atoi yields 0 for an empty or unreadable pid file, which the ASSERT_GT catches.
  pid_t pid = std::atoi(readFile(pidFile).c_str());
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        // A changed pid tells a restarted sshd apart from the killed one's pid file still lying
        // there.
        pid_t now = std::atoi(readFile(pidFile).c_str());
        return now > 0 && now != pid && isLoopbackPortListening(d->gateway().port());
      },
      15s));
  EXPECT_EQ(sshLogin(d->sshHost(), key), 0);
}

// OpenSSH's client plays the agent here: it forwards the session's remote port to a local app.
TEST_F(DevServiceTest, PublicUrlReachesTheLocalAppThroughTheGateway) {
  testsupport::HttpApp app;
  app.http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello from the app", "text/plain"); });
  int appPort = app.start();

  std::string key = dir.file("id_ed25519"), line = makeKey(key);
  auto d = start(options());
  ASSERT_EQ(api(*d, "POST", "/api/agent/keys", nlohmann::json{{"public_key", line}}.dump()).status, 201);
  auto s = api(*d, "POST", "/api/agent/sessions",
               R"({"local_host":"127.0.0.1","local_port":)" + std::to_string(appPort) + R"(,"protocol":"http","endpoint":"web"})")
               .json();
  std::string url = s["endpoint"]["url"];
  EXPECT_EQ(url, "http://web.localhost:" + std::to_string(d->frontPort()));
  int remote = s["remote_port"];

  // Before any forward exists, the front answers 502 for the endpoint's host.
  EXPECT_EQ(devtest::call(d->frontPort(), "GET", "/", "", {{"Host", "web.localhost"}}).status, 502);
  auto args = sshArgs(d->sshHost(), key);
  // Options go right after the program path so they precede the destination. ExitOnForwardFailure
  // makes ssh quit if the gateway cannot bind the remote port, and its stderr is printed on
  // failure.
  args.insert(args.begin() + 1, {"-N", "-o", "ExitOnForwardFailure=yes", "-R",
                                 "127.0.0.1:" + std::to_string(remote) + ":127.0.0.1:" + std::to_string(appPort)});
  Child forwarder(args, {});
  devtest::Reply r;
  EXPECT_TRUE(eventually(
      [&] {
        r = devtest::call(d->frontPort(), "GET", "/", "", {{"Host", url.substr(7)}});
        return r.status == 200;
      },
      15s))
      << forwarder.err();
  EXPECT_EQ(r.body, "hello from the app");
}

// The demo's path with every real part: the agent registers, opens a session, forwards it
// through sshd, and the public URL reaches the local app; at stop it reports and closes.
TEST_F(DevServiceTest, TheAgentServesThePublicUrlAndClosesItsSessionAtStop) {
  testsupport::HttpApp app;
  app.http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello from the app", "text/plain"); });
  int appPort = app.start();
  auto d = start(options());
  // The agent gets the service's URL, SSH host and token only through its environment, with HOME
  // inside the temp dir.
  Child agent({QUARVEL_BIN, "http", std::to_string(appPort)},
              {{"HOME", dir.file("home")}, {"QUARVEL_API", d->apiUrl()}, {"QUARVEL_SSH_HOST", d->sshHost()},
               {"QUARVEL_AUTHTOKEN", d->token()}});
  devtest::Reply r;
  EXPECT_TRUE(eventually(
      [&] {
        // The first session gets id 1: the front serves it as 1.localhost, and the store below
        // looks it up as session(1).
        r = devtest::call(d->frontPort(), "GET", "/", "", {{"Host", "1.localhost"}});
        return r.status == 200;
      },
      30s))
      << r.status << " " << agent.out() << agent.err();
  EXPECT_EQ(r.body, "hello from the app");

  // After SIGTERM the agent must exit 0 and the session must be closed, with a usage count of
  // exactly one request and some bytes sent out.
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(30s), 0);
  auto session = d->control().store().session(1);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->closed);
  EXPECT_EQ(session->usage.requests, 1);
  EXPECT_GT(session->usage.bytesOut, 0);
}

#ifdef QUARVEL_DEVSERVICE_BIN
TEST(DevServiceBinary, PrintsTheAgentSettingsAndStopsCleanlyOnSigterm) {
  testsupport::TempDir dir;
  // Each call excludes the ports already chosen, so the three ports differ.
  int api = freeLoopbackPort({}), ssh = freeLoopbackPort({api}), front = freeLoopbackPort({api, ssh});
  Child c({QUARVEL_DEVSERVICE_BIN, "--state-dir", dir.file("state"), "--api-port", std::to_string(api), "--ssh-port",
           std::to_string(ssh), "--front-port=" + std::to_string(front), "--token", "t0k", "--endpoint", "web=[::1]:3000"},
          {});
  // The token line is waited for first; the other lines are then searched for anywhere in the
  // output so far.
  ASSERT_TRUE(c.waitForOutput("export QUARVEL_AUTHTOKEN='t0k'\n", 30s)) << c.out() << c.err();
  EXPECT_NE(c.out().find("export QUARVEL_API='http://127.0.0.1:" + std::to_string(api) + "'\n"), std::string::npos);
  EXPECT_NE(c.out().find("@127.0.0.1:" + std::to_string(ssh) + "'\n"), std::string::npos) << c.out();
  auto r = devtest::call(api, "GET", "/api/agent/endpoints", "", {{"Authorization", "Bearer t0k"}});
  // The brackets of "[::1]:3000" are not kept: the endpoint's local_host is "::1".
  EXPECT_EQ(r.json()["endpoints"][0]["local_host"], "::1") << r.body;

  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(20s), 0);
  EXPECT_NE(c.out().find("quarvel-devservice stopped\n"), std::string::npos);
  // Children may take a moment to close their sockets after the parent reports the stop.
  for (int port : {api, ssh, front}) {
    EXPECT_TRUE(eventually([&] { return !isLoopbackPortListening(port); }, 5s))
        << port << " of " << api << "/" << ssh << "/" << front;
  }
}

// Each case passes one bad option alone: a port of 0, above 65535 or not a number; an endpoint
// with no "=" or no port; a zero heartbeat; --token with no value; an unknown option. Each must
// end with exit code 2 and the usage line on stderr.
TEST(DevServiceBinary, RefusesBadOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {"--api-port", "0"}, {"--ssh-port", "70000"}, {"--front-port", "x"}, {"--endpoint", "web"},
      {"--endpoint", "web=host:"}, {"--heartbeat-interval", "0"}, {"--token"}, {"--nope", "1"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {QUARVEL_DEVSERVICE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, {});
    EXPECT_EQ(c.wait(10s), 2) << args[0];
    EXPECT_NE(c.err().find("usage: quarvel-devservice"), std::string::npos) << args[0];
  }
}
#endif

}  // namespace
}  // namespace devservice
