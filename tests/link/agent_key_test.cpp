#include "link/agent_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "fake_api.h"
#include "api/client.h"
#include "state/app.h"
#include "support/process.h"

namespace quarvel {
namespace {

using testsupport::fileMode;
using testsupport::readFile;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs a shell command and returns its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class AgentKey : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("QUARVEL_SSH_KEY"); }
  void TearDown() override { unsetenv("QUARVEL_SSH_KEY"); }
  TempDir tmp;
};

TEST_F(AgentKey, CreatesAKeyThatOpenSSHReadsWithItsComment) {
  Config cfg{"", "", tmp.file("home/.quarvel"), ""};
  mode_t old = umask(077);  // modes must not depend on the umask
  Result<SshKey> k = ensureKey(cfg);
  umask(old);
  ASSERT_TRUE(k.ok()) << k.error().text();
  std::string key = tmp.file("home/.quarvel/id_ed25519");

  EXPECT_EQ(fileMode(tmp.file("home")), 0700);
  EXPECT_EQ(fileMode(tmp.file("home/.quarvel")), 0700);
  EXPECT_EQ(fileMode(key), 0600);
  EXPECT_EQ(fileMode(key + ".pub"), 0644);

  std::string pub = readFile(key + ".pub");
  EXPECT_THAT(pub, MatchesRegex("ssh-ed25519 [A-Za-z0-9+/]+=*\n"));
  EXPECT_EQ(pub, authorizedKey(k.value()) + "\n");

  // Without the .pub beside it, ssh-keygen reads the private key file itself.
  ASSERT_EQ(unlink((key + ".pub").c_str()), 0);
  std::string fp = fingerprintOf(k.value());
  EXPECT_THAT(fp, MatchesRegex("SHA256:[A-Za-z0-9+/]{43}"));
  EXPECT_EQ(capture("ssh-keygen -l -f " + key), "256 " + fp + " quarvel-agent (ED25519)\n");
  EXPECT_EQ(capture("ssh-keygen -y -f " + key), pub.substr(0, pub.size() - 1) + " quarvel-agent\n");

  std::istringstream pem(readFile(key));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(pem, line)) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END OPENSSH PRIVATE KEY-----");
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u) << i;

  // Later calls read the same key back.
  Result<SshKey> again = ensureKey(cfg);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(fingerprintOf(again.value()), fp);
}

TEST_F(AgentKey, DamagedKeyFileIsAnErrorAndIsNeverReplaced) {
  Config cfg{"", "", tmp.path(), ""};
  std::string key = tmp.file("id_ed25519");
  testsupport::writeFile(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nbroken\n");
  Result<SshKey> k = ensureKey(cfg);
  ASSERT_FALSE(k.ok());
  EXPECT_THAT(k.error().text(), HasSubstr(key));
  EXPECT_EQ(readFile(key), "-----BEGIN OPENSSH PRIVATE KEY-----\nbroken\n");
  EXPECT_EQ(fileMode(key + ".pub"), -1);
}

TEST_F(AgentKey, EnvironmentPathIsUsedVerbatimAndItsDirectoryCreated) {
  Config cfg{"", "", tmp.file("unused"), ""};
  std::string key = tmp.file("a/b/agent");
  setenv("QUARVEL_SSH_KEY", key.c_str(), 1);
  EXPECT_EQ(keyPath(cfg), key);
  Result<SshKey> k = ensureKey(cfg);
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(fileMode(tmp.file("a/b")), 0700);
  EXPECT_EQ(fileMode(key), 0600);
  EXPECT_EQ(fileMode(tmp.file("unused")), -1);

  setenv("QUARVEL_SSH_KEY", "", 1);
  EXPECT_EQ(keyPath(cfg), tmp.file("unused/id_ed25519"));
}

TEST_F(AgentKey, UncreatableDirectoryIsAnError) {
  testsupport::writeFile(tmp.file("file"), "");
  Result<SshKey> k = ensureKey(Config{"", "", tmp.file("file/cfg"), ""});
  ASSERT_FALSE(k.ok());
  EXPECT_THAT(k.error().text(), HasSubstr("mkdir " + tmp.file("file")));
}

TEST(DeviceName, DropsOneTrailingLocal) {
  struct Case {
    const char* host;
    const char* want;
  };
  for (const Case& c : {Case{"mbp.local", "mbp"}, Case{"a.local.local", "a.local"}, Case{"my.local.net", "my.local.net"},
                        Case{".local", ""}, Case{"local", "local"}, Case{"", "unnamed device"}}) {
    EXPECT_EQ(deviceNameOf(c.host), c.want) << c.host;
  }
}

class KeyRegistration : public AgentKey {
 protected:
  devservice::FakeApi fake;
  App app{Config{fake.baseUrl(), "", tmp.path(), "tok"}};
};

TEST_F(KeyRegistration, SendsNameAndPublicKeyAndJudgesTheStatus) {
  struct Case {
    devservice::Answer answer;
    std::string fingerprint;  // wanted on success
    std::string error;        // wanted on failure
  };
  std::vector<Case> cases = {
      {devservice::json(201, R"({"fingerprint":"SHA256:srv"})"), "SHA256:srv", ""},
      {devservice::json(204, ""), "", ""},
      {devservice::json(409, R"({"message":"key belongs to another account"})"), "", "key belongs to another account"},
      {devservice::Answer{502, "<html>bad gateway</html>", "text/html"}, "", "HTTP 502"},
  };
  for (const Case& c : cases) {
    fake.clearRequests();
    fake.on("POST", "/api/agent/keys", c.answer);
    Result<std::string> r = registerKey(app.cfg, ApiTarget{app.cfg.api, app.cfg.token, app.fingerprint});
    EXPECT_EQ(r.ok() ? r.value() : "", c.fingerprint);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error);
  }
  auto reqs = fake.requests("POST", "/api/agent/keys");
  ASSERT_EQ(reqs.size(), 1u);
  std::string pub = readFile(tmp.file("id_ed25519.pub"));
  std::string want = nlohmann::json{{"name", deviceName()}, {"public_key", pub.substr(0, pub.size() - 1)}}.dump();
  EXPECT_EQ(reqs[0].body, want);
  EXPECT_THAT(reqs[0].body, MatchesRegex(R"(\{"name":".*","public_key":"ssh-ed25519 [A-Za-z0-9+/=]+"\})"));
}

}  // namespace
}  // namespace quarvel
