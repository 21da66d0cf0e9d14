#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config.h"
#include "link/dial.h"
#include "link/known_hosts.h"
#include "link/ssh_link.h"
#include "state/app.h"
#include "support/process.h"

namespace {

using quarvel::Config;
using testsupport::readFile;

TEST(SshAddr, LoginAndAddress) {
  struct Case {
    std::string sshHost, user, addr;
  } cases[] = {
      {"gw.example:2222", "tunnel", "gw.example:2222"},
      {"bob@gw.example", "bob", "gw.example:22"},
      {"a@b@gw.example", "a", "b@gw.example:22"},
      {"::1", "tunnel", "::1"},
      {"gw.example", "tunnel", "gw.example:22"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.sshHost = c.sshHost;
    auto a = quarvel::sshAddr(cfg);
    EXPECT_EQ(a.user, c.user) << c.sshHost;
    EXPECT_EQ(a.addr, c.addr) << c.sshHost;
  }
}

TEST(SshAddr, SplitHostPort) {
  quarvel::HostPort hp;
  ASSERT_TRUE(quarvel::splitHostPort("[::1]:2222", hp).ok());
  EXPECT_EQ(hp.host, "::1");
  EXPECT_EQ(hp.port, 2222);
  ASSERT_TRUE(quarvel::splitHostPort("gw:22", hp).ok());
  EXPECT_EQ(hp.host, "gw");
  EXPECT_EQ(hp.port, 22);
  // A bare IPv6 address has no port that could be told apart: the dial fails with a reason.
  EXPECT_EQ(quarvel::splitHostPort("::1", hp).text(), "address ::1: too many colons in address");
  EXPECT_FALSE(quarvel::splitHostPort("gw:http", hp).ok());
}

std::shared_ptr<ssh_key_struct> newKey() {
  ssh_key k = nullptr;
  ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &k);
  return {k, ssh_key_free};
}

struct KnownHostsTest : ::testing::Test {
  testsupport::TempDir tmp;
  quarvel::App app;
  KnownHostsTest() { app.cfg.dir = tmp.file("a/.quarvel"); }
  std::string file() const { return app.cfg.dir + "/known_hosts"; }
  quarvel::Error dial(const std::string& host, int port, ssh_key key) {
    auto check = quarvel::hostKeyCallback(app.cfg.dir);
    if (!check.ok()) return check.error();
    return check.value().verify(host, port, key);
  }
};

TEST_F(KnownHostsTest, FirstContactAppendsOneLineInOpenSshForm) {
  auto key = newKey();
  ASSERT_TRUE(dial("GW.example", 22, key.get()).ok());
  EXPECT_EQ(testsupport::fileMode(file()), 0600);
  EXPECT_EQ(testsupport::fileMode(app.cfg.dir), 0700);
  std::string line = quarvel::knownHostsLine("gw.example", 22, key.get());
  EXPECT_EQ(line.rfind("gw.example ssh-ed25519 AAAA", 0), 0u) << line;
  EXPECT_EQ(readFile(file()), line);

  ASSERT_TRUE(dial("gw.example", 2222, key.get()).ok());
  std::string other = quarvel::knownHostsLine("gw.example", 2222, key.get());
  EXPECT_EQ(other.rfind("[gw.example]:2222 ssh-ed25519 ", 0), 0u) << other;
  EXPECT_EQ(readFile(file()), line + other);

  // Known now: later dials write nothing.
  ASSERT_TRUE(dial("gw.example", 22, key.get()).ok());
  ASSERT_TRUE(dial("gw.example", 2222, key.get()).ok());
  EXPECT_EQ(readFile(file()), line + other);
}

TEST_F(KnownHostsTest, ChangedKeyIsRefusedEveryTimeAndNothingIsWritten) {
  auto key = newKey();
  ASSERT_TRUE(dial("gw", 2222, key.get()).ok());
  std::string before = readFile(file());
  auto changed = newKey();
  for (int i = 0; i < 3; ++i) {
    auto err = dial("gw", 2222, changed.get());
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.text().find("[gw]:2222"), std::string::npos) << err.text();
  }
  EXPECT_EQ(readFile(file()), before);
  // Another port of the same host is another gateway.
  EXPECT_TRUE(dial("gw", 2223, changed.get()).ok());
}

TEST_F(KnownHostsTest, EntriesWrittenByOpenSshMatch) {
  auto key = newKey();
  std::string rest = quarvel::knownHostsLine("x", 22, key.get()).substr(2);  // "ssh-ed25519 ...\n"
  auto other = newKey();
  std::string otherRest = quarvel::knownHostsLine("x", 22, other.get()).substr(2);
  struct Case {
    std::string line;
    bool accepted;  // else refused as changed
  } cases[] = {
      {"# comment\n\nother,[gw]:2222 " + rest, true},
      {"[gw]:* " + rest, true},
      {"[gw]:2222 " + otherRest, false},
      {"@revoked [gw]:2222 " + rest, false},
      {"!*gw* [gw]:2222 " + otherRest, true},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(app.cfg.dir);
    testsupport::writeFile(file(), c.line);
    EXPECT_EQ(dial("gw", 2222, key.get()).ok(), c.accepted) << c.line;
  }
  // Hashed names (HashKnownHosts): the entry for [gw]:2222 holds another key.
  testsupport::writeFile(file(), "[gw]:2222 " + otherRest);
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + file() + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(readFile(file()).rfind("|1|", 0), 0u);
  EXPECT_FALSE(dial("gw", 2222, key.get()).ok());
  EXPECT_TRUE(dial("gw", 2223, key.get()).ok());
}

TEST_F(KnownHostsTest, UnreadableDatabaseFailsTheDial) {
  std::filesystem::create_directories(app.cfg.dir);
  testsupport::writeFile(file(), "garbage-without-key\n");
  auto key = newKey();
  auto err = dial("gw", 22, key.get());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("known_hosts:1"), std::string::npos) << err.text();
  EXPECT_EQ(readFile(file()), "garbage-without-key\n");
}

TEST(Backoff, DelaysDoubleToSixteenAndQuitStopsDialling) {
  quarvel::App app;
  std::vector<int> delays;
  int dials = 0;
  quarvel::LinkDeps deps;
  deps.dial = [&] {
    ++dials;
    return quarvel::Result<std::shared_ptr<quarvel::IoLoop>>(quarvel::Error::msg("boom"));
  };
  deps.sleep = [&](int s) {
    delays.push_back(s);
    {
      quarvel::MutexLock lock(app.mu);
      EXPECT_EQ(app.link.sshNote, "reconnecting: boom");
      EXPECT_FALSE(app.link.sshUp);
    }
    if (delays.size() == 7) app.quit.set();
  };
  std::vector<std::string> told;
  deps.changed = [&](bool up, const std::string& note) { told.push_back((up ? "up " : "down ") + note); };
  quarvel::connectSSH(app.link, app.quit, deps);
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 16, 16, 16}));
  EXPECT_EQ(dials, 7);
  EXPECT_EQ(told, std::vector<std::string>{"down reconnecting: boom"});  // one change, not one per dial

  // With the quit flag already set nothing is dialled.
  dials = 0;
  quarvel::connectSSH(app.link, app.quit, deps);
  EXPECT_EQ(dials, 0);
}

}  // namespace
