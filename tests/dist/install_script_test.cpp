// The install script as users run it: `curl -fsSL <api>/install.sh | sh` against the
// development service's control API serving a release that scripts/release.sh built.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "control_service.h"
#include "fake_api.h"
#include "install_script.h"
#include "state/app.h"
#include "support/process.h"
#include "support/tmux.h"
#include "update/checksum.h"
#include "update/update.h"
#include "update/update_support.h"

namespace {

using testsupport::readFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::writeFile;

const std::string kRelease = std::string(QUARVEL_NEXT_RELEASE) + "/downloads/agent/";
const std::string kAsset = quarvel::kReleaseAsset;
constexpr uid_t kNobody = 65534;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// As root every directory is writable; the script then runs as nobody so permissions apply.
std::string unprivileged(const std::string& script) {
  if (geteuid() != 0) return script;
  return "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
         " --clear-groups /bin/sh -c " + testsupport::shQuote(script);
}

std::string versionOf(const std::string& exe) { return testsupport::runShell(testsupport::shQuote(exe) + " --version").out; }

class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string asset = readFile(kRelease + kAsset);
    ASSERT_FALSE(asset.empty()) << "no release built at " << kRelease;
    serve(kAsset, asset);
    serve("SHA256SUMS", readFile(kRelease + "SHA256SUMS"));

    devservice::ControlOptions o;
    o.dbPath = state.file("devservice.db");
    o.authorizedKeysPath = state.file("authorized_keys");
    o.token = "tok";
    o.releaseDir = release.path();
    auto opened = devservice::ControlService::open(o);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    service = opened.value();
    api = std::make_unique<devservice::FakeApi>();
    service->installOn(*api);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(target.path().c_str(), kNobody, kNobody), 0);
    }
  }

  void serve(const std::string& name, const std::string& content) { writeFile(release.file(name), content); }
  void withdraw(const std::string& name) { unlink(release.file(name).c_str()); }

  RunResult install(const std::string& dir) {
    return testsupport::runShell(unprivileged("curl -fsSL " + api->baseUrl() + "/install.sh | sh"),
                                 {{"QUARVEL_INSTALL_DIR", dir}});
  }

  size_t assetDownloads() const { return api->requests("GET", "/downloads/agent/" + kAsset).size(); }

  TempDir state, release, target;
  std::shared_ptr<devservice::ControlService> service;
  std::unique_ptr<devservice::FakeApi> api;
};

TEST_F(InstallScript, InstallsVerifiedThenKeepsAnUpToDateAgentAndReplacesAnOlderOne) {
  std::string dir = target.file("bin"), exe = dir + "/quarvel";

  RunResult first = install(dir);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "Installed quarvel " + updatetest::kNextVersion + " at " + exe)) << first.out;
  EXPECT_TRUE(contains(first.out, dir + " is not on your PATH")) << first.out;
  EXPECT_EQ(testsupport::fileMode(exe), 0755);
  EXPECT_EQ(versionOf(exe), "quarvel " + updatetest::kNextVersion + "\n");
  EXPECT_EQ(updatetest::filesIn(dir), std::vector<std::string>{"quarvel"});

  RunResult again = install(dir);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "up to date")) << again.out;
  EXPECT_EQ(assetDownloads(), 1u);

  writeFile(exe, readFile(QUARVEL_BIN));  // the agent of this build, one version older
  RunResult upgrade = install(dir);
  ASSERT_EQ(upgrade.status, 0) << upgrade.out << upgrade.err;
  EXPECT_EQ(versionOf(exe), "quarvel " + updatetest::kNextVersion + "\n");
  EXPECT_EQ(assetDownloads(), 2u);
  EXPECT_EQ(updatetest::filesIn(dir), std::vector<std::string>{"quarvel"});
}

TEST_F(InstallScript, EveryRefusalLeavesTheInstalledAgentAsItWas) {
  const std::string asset = readFile(kRelease + kAsset), sums = readFile(kRelease + "SHA256SUMS");
  std::string tampered = asset;
  tampered[tampered.size() / 2] ^= 0x20;
  const std::string notAgent = "#!/bin/sh\necho 'cannot run here' >&2\nexit 3\n";
  std::string notAgentSum;
  writeFile(state.file("not-agent"), notAgent);
  ASSERT_TRUE(quarvel::fileSHA256(state.file("not-agent"), notAgentSum).ok());

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string message;
  } cases[] = {
      {"tampered asset", [&] { serve(kAsset, tampered); }, "checksum mismatch for " + kAsset},
      {"list without the asset's line",
       [&] { serve("SHA256SUMS", std::string(64, 'a') + "  " + kAsset + ".gz\n" + std::string(64, 'b') + "  other\n"); },
       "SHA256SUMS has no line for " + kAsset},
      {"no list", [&] { withdraw("SHA256SUMS"); }, "could not download " + api->baseUrl() + "/downloads/agent/SHA256SUMS"},
      {"no asset", [&] { withdraw(kAsset); }, "could not download " + api->baseUrl() + "/downloads/agent/" + kAsset},
      {"asset that does not run",
       [&] {
         serve(kAsset, notAgent);
         serve("SHA256SUMS", notAgentSum + "  " + kAsset + "\n");
       },
       "the downloaded agent does not run on this machine (cannot run here)"},
  };
  const std::string old = "#!/bin/sh\necho quarvel 0.10.0\n";
  std::string dir = target.path(), exe = target.file("quarvel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(kAsset, asset);
    serve("SHA256SUMS", sums);
    writeFile(exe, old);
    chmod(exe.c_str(), 0755);
    c.change();

    RunResult r = install(dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was installed")) << r.err;
    EXPECT_EQ(readFile(exe), old);
    EXPECT_EQ(updatetest::filesIn(dir), std::vector<std::string>{"quarvel"});
  }
}

TEST_F(InstallScript, ADirectoryItMayNotWriteToIsNamedBeforeAnyDownload) {
  std::string dir = target.file("locked");
  ASSERT_EQ(mkdir(dir.c_str(), 0555), 0);

  RunResult r = install(dir);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "cannot write to " + dir)) << r.err;
  EXPECT_TRUE(contains(r.err, "QUARVEL_INSTALL_DIR")) << r.err;
  EXPECT_EQ(updatetest::filesIn(dir), std::vector<std::string>{});
  EXPECT_EQ(assetDownloads(), 0u);
}

// The command that the agent shows when it cannot replace itself, run as it stands: without
// a writable /usr/local/bin it installs into ~/.local/bin.
TEST_F(InstallScript, TheAgentsUpdateHintInstallsAWorkingAgent) {
  if (geteuid() != 0 && access("/usr/local/bin", W_OK) == 0) {
    GTEST_SKIP() << "/usr/local/bin is writable: the hint would install there";
  }
  quarvel::Config cfg;
  cfg.api = api->baseUrl();
  quarvel::App app(cfg);
  std::string hint = quarvel::updateHint(app, "/usr/bin/quarvel");
  ASSERT_TRUE(contains(hint, "run: ")) << hint;
  std::string command = hint.substr(hint.find("run: ") + 5);
  TempDir home;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
  }

  RunResult r = testsupport::runShell(unprivileged(command), {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string exe = home.path() + "/.local/bin/quarvel";
  EXPECT_EQ(versionOf(exe), "quarvel " + updatetest::kNextVersion + "\n");
  EXPECT_TRUE(contains(r.out, home.path() + "/.local/bin is not on your PATH")) << r.out;
}

TEST(InstallScriptText, CarriesTheServiceURLAndRefusesOneThatCouldBreakOutOfItsQuotes) {
  auto script = devservice::installScript("http://127.0.0.1:8470");
  ASSERT_TRUE(script);
  EXPECT_TRUE(contains(*script, "\napi='http://127.0.0.1:8470'\n"));
  EXPECT_FALSE(contains(*script, "__QUARVEL_API__"));
  for (const char* bad : {"", "127.0.0.1:8470", "ftp://x.test", "http://x.test/'; rm -rf ~; '", "http://x.test/\nid",
                          "http://x .test", "http://x.test\\"}) {
    EXPECT_FALSE(devservice::installScript(bad)) << bad;
  }
}

}  // namespace
