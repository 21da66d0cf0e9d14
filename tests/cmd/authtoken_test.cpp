/*
 * Runs the real binary's add-authtoken command in a temporary home against the fake control API
 * and checks its output, the files it writes with their permission modes, and the requests it
 * sends. The command saves the token first, then checks it with GET /api/agent/me and registers a
 * generated key pair with POST /api/agent/keys, in that order. Failures of those two calls are
 * reported as lines but leave the exit status at 0, while failing to write the configuration exits
 * 1 before any request. The fixture's run helper sets HOME and the API base URL so each test works
 * in its own directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fake_api.h"
#include "link/agent_key.h"
#include "support/process.h"

namespace {

using devservice::json;
using testsupport::fileMode;
using testsupport::readFile;
using testsupport::runQuarvel;
using testsupport::TempDir;

// Status prefixes are a coloured mark followed by a colour reset; kHints is the fixed tail printed
// after every successful run.
const std::string kOk = "\033[38;5;43m✓\033[0m ";
const std::string kWarn = "\033[38;5;222m!\033[0m ";
const std::string kFail = "\033[38;5;203m✗\033[0m ";
const std::string kHints =
    kWarn + "Restart any running quarvel agents to pick up the new token.\n" +
    "\nStart tunneling:\n"
    "  \033[38;5;222mquarvel\033[0m             all your reserved endpoints\n"
    "  \033[38;5;222mquarvel http 3000\033[0m   one local port on a random URL\n";

class AuthtokenCommand : public ::testing::Test {
 protected:
  std::string dir() const { return home.file(".quarvel"); }
  testsupport::RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env["HOME"] = home.path();
    env["QUARVEL_API"] = fake.baseUrl();
    return runQuarvel(args, env);
  }
  TempDir home;
  devservice::FakeApi fake;
};

TEST_F(AuthtokenCommand, SavesChecksAndRegistersOnAFreshMachine) {
  fake.on("GET", "/api/agent/me", json(200, R"({"username":"ada","email":"ada@example.test"})"));
  fake.on("POST", "/api/agent/keys", json(201, R"({"fingerprint":"SHA256:srv"})"));
  // The extra argument "ignored" is accepted and never saved.
  auto r = run({"config", "add-authtoken", "tok_123", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kOk + "Authtoken saved to " + dir() + "/quarvel.yml\n" + kOk +
                       "Authenticated as ada (ada@example.test)\n" + kOk + "Agent key registered (SHA256:srv)\n" +
                       kHints);

  EXPECT_EQ(readFile(dir() + "/quarvel.yml"), "version: 3\nagent:\n  authtoken: tok_123\n");
  EXPECT_EQ(fileMode(dir()), 0700);
  EXPECT_EQ(fileMode(dir() + "/quarvel.yml"), 0600);
  // Directory 0700, config file and private key 0600, public key 0644.
  EXPECT_EQ(fileMode(dir() + "/id_ed25519"), 0600);
  EXPECT_EQ(fileMode(dir() + "/id_ed25519.pub"), 0644);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /api/agent/me");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /api/agent/keys");
  for (const auto& req : reqs) {
    EXPECT_EQ(req.header("Authorization"), "Bearer tok_123");
    EXPECT_EQ(req.header("Accept"), "application/json");
    // Both calls carry the token as a bearer token; no key header is sent while the key is still
    // being registered.
    EXPECT_FALSE(req.hasHeader("X-Quarvel-Key"));
  }
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  std::string pub = readFile(dir() + "/id_ed25519.pub");
  // The key body holds the device name and the public key file without its trailing newline,
  // serialized in the same key order.
  EXPECT_EQ(reqs[1].body, nlohmann::json({{"name", quarvel::deviceName()}, {"public_key", pub.substr(0, pub.size() - 1)}})
                              .dump());
}

TEST_F(AuthtokenCommand, FailuresAreReportedAndTheCommandStillSucceeds) {
  fake.on("GET", "/api/agent/me", json(401, R"({"message":"invalid authtoken"})"));
  fake.on("POST", "/api/agent/keys", devservice::Answer{500, "<html>oops</html>", "text/html"});
  // The environment token is used for requests while the command-line token is the one saved,
  // which is why the override warning appears.
  auto r = run({"config", "add-authtoken", "from-cli"}, {{"QUARVEL_AUTHTOKEN", "from-env"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kOk + "Authtoken saved to " + dir() + "/quarvel.yml\n" + kWarn +
                       "QUARVEL_AUTHTOKEN is set in your environment and OVERRIDES the saved token — unset it if you "
                       "meant to switch accounts.\n" +
                       kFail + "Token check failed: invalid authtoken\n" + kWarn +
                       "Could not register the agent key yet (HTTP 500) — will retry on first tunnel.\n" + kHints);
  EXPECT_EQ(readFile(dir() + "/quarvel.yml"), "version: 3\nagent:\n  authtoken: from-cli\n");
  for (const auto& req : fake.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer from-env");
  // The failed registration is attempted once; retrying is left to the first tunnel.
  EXPECT_EQ(fake.requests("POST", "/api/agent/keys").size(), 1u);
}

TEST_F(AuthtokenCommand, ASecondRunReplacesTheFileAndChecksTheTrimmedToken) {
  ASSERT_EQ(run({"config", "add-authtoken", "first-token-that-is-longer"}).status, 0);
  // Loosening the mode to 0644 lets the check below show the rewrite sets 0600 again.
  chmod((dir() + "/quarvel.yml").c_str(), 0644);
  fake.clearRequests();
  ASSERT_EQ(run({"config", "add-authtoken", " second "}).status, 0);
  // The token is saved untrimmed, spaces included, but checked trimmed in the Authorization
  // header.
  EXPECT_EQ(readFile(dir() + "/quarvel.yml"), "version: 3\nagent:\n  authtoken:  second \n");
  EXPECT_EQ(fileMode(dir() + "/quarvel.yml"), 0600);
  EXPECT_EQ(fake.requests("GET", "/api/agent/me").at(0).header("Authorization"), "Bearer second");
}

TEST_F(AuthtokenCommand, UnwritableConfigurationIsFatal) {
  testsupport::writeFile(home.file("file"), "");
  std::filesystem::create_directories(home.file("dir/.quarvel/quarvel.yml"));
  struct Case {
    std::string home;
    std::string error;  // the operating-system error after the time stamp, up to its cause
  };
  // A plain file as home makes creating the config directory fail; a directory where the config
  // file goes makes the final rename fail. Either error is a time-stamped line naming the
  // operation and path, then the cause.
  for (const Case& c : {Case{home.file("file"), "mkdir " + home.file("file")},
                        Case{home.file("dir"), "rename " + home.file("dir/.quarvel/quarvel.yml")}}) {
    auto r = runQuarvel({"config", "add-authtoken", "tok"}, {{"HOME", c.home}, {"QUARVEL_API", fake.baseUrl()}});
    EXPECT_EQ(r.status, 1) << c.home;
    EXPECT_EQ(r.out, "") << c.home;
    EXPECT_THAT(r.err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + c.error +
                                               ": [^\n]+\n"))
        << c.home;
  }
  // Writing the configuration fails before the token check, so the fake sees no request at all.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
