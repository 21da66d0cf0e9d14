// The install script as users run it: `curl -fsSL <api>/install.sh | sh` against the
// development service's control API serving a release that scripts/release.sh built.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "control_service.h"
#include "fake_api.h"
#include "install_script.h"
#include "support/process.h"
#include "support/text.h"
#include "support/tmux.h"
#include "support/unprivileged.h"
#include "update/checksum.h"
#include "update/update.h"
#include "update/update_support.h"

namespace {

using testsupport::contains;
using testsupport::kNobody;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::shQuote;
using testsupport::TempDir;
using testsupport::unprivileged;
using testsupport::versionOf;
using testsupport::writeFile;

// Directory of the built release; the trailing slash lets file names be appended directly.
const std::string kRelease = std::string(QUARVEL_NEXT_RELEASE) + "/downloads/agent/";
const std::string kAsset = quarvel::kReleaseAsset;

// A checksum list as some tools write it: "*" binary marks and CRLF line ends.
std::string withBinaryMarksAndCRLF(const std::string& sums) {
  std::string out;
  std::istringstream lines(sums);
  for (std::string line; std::getline(lines, line);) {
    size_t gap = line.find("  ");
    out += line.substr(0, gap) + " *" + line.substr(gap + 2) + "\r\n";
  }
  return out;
}

class InstallScript : public ::testing::Test {
 protected:
  // Copies the built asset and its checksum list into the directory the control service serves. It
  // then opens the service with its database and keys under state and installs its routes on a
  // fake API.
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
    // As root, installs run as nobody (see install), which must be able to write into target.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(target.path().c_str(), kNobody, kNobody), 0);
    }
  }

  // Serving a file means placing it in the release directory, so a test can change what the
  // service hands out between runs.
  void serve(const std::string& name, const std::string& content) { writeFile(release.file(name), content); }
  // Removing the file lets the service answer that download with an error.
  void withdraw(const std::string& name) { unlink(release.file(name).c_str()); }

  // `curl -fsSL <api>/install.sh | sh` with QUARVEL_INSTALL_DIR=dir, as nobody when root;
  // `before` runs first in the same shell.
  RunResult install(const std::string& dir, const std::string& shell = "sh", const std::string& before = "") {
    // before is pasted straight in front of curl, so it must end with a separator such as "&& ".
    // Only the piped shell runs the downloaded script.
    return testsupport::runShell(unprivileged(before + "curl -fsSL " + api->baseUrl() + "/install.sh | " + shell),
                                 {{"QUARVEL_INSTALL_DIR", dir}});
  }

  // Counts only requests for the asset, which shows whether a run downloaded the agent or stopped
  // before.
  size_t assetDownloads() const { return api->requests("GET", "/downloads/agent/" + kAsset).size(); }

  // state holds the service's files and scratch files, release is what the service serves, and
  // target receives the installs.
  TempDir state, release, target;
  std::shared_ptr<devservice::ControlService> service;
  std::unique_ptr<devservice::FakeApi> api;
};

TEST_F(InstallScript, InstallsVerifiedThenKeepsAnUpToDateAgentAndReplacesAnOlderOne) {
  std::string dir = target.file("bin"), exe = dir + "/quarvel";

  RunResult first = install(dir);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.out, "Installed quarvel " + updatetest::kNextVersion + " at " + exe)) << first.out;
  // The install directory is a fresh temporary path, so it is never on PATH and the note must
  // appear.
  EXPECT_TRUE(contains(first.out, dir + " is not on your PATH")) << first.out;
  EXPECT_EQ(testsupport::fileMode(exe), 0755);
  EXPECT_EQ(versionOf(exe), "quarvel " + updatetest::kNextVersion + "\n");
  // Only the agent remains, with no temporary or backup file beside it.
  EXPECT_EQ(updatetest::filesIn(dir), std::vector<std::string>{"quarvel"});

  RunResult again = install(dir);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "up to date")) << again.out;
  // Still one download: a second run that finds the same version stops before fetching the asset.
  EXPECT_EQ(assetDownloads(), 1u);

  // The agent of this build reports an older version, which forces a real replacement and a second
  // download.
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
  // Flipping bit 0x20 of the middle byte keeps the size but changes the checksum.
  tampered[tampered.size() / 2] ^= 0x20;
  const std::string notAgent = "#!/bin/sh\necho 'cannot run here' >&2\nexit 3\n";
  std::string notAgentSum;
  writeFile(state.file("not-agent"), notAgent);
  // Hashing the script makes its checksum line genuine, so this case passes verification and fails
  // only when the script is run.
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
      {"tampered asset, list with binary marks and CRLF",
       [&] {
         serve(kAsset, tampered);
         serve("SHA256SUMS", withBinaryMarksAndCRLF(sums));
       },
       "checksum mismatch for " + kAsset},
      {"list with binary marks and CRLF, without the asset's line",
       [&] {
         // "x" followed by the asset name ends with the asset's name, and still must not count as
         // its line.
         serve("SHA256SUMS", withBinaryMarksAndCRLF(std::string(64, 'a') + "  " + kAsset + ".gz\n" +
                                                    std::string(64, 'b') + "  x" + kAsset + "\n"));
       },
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
  // A script reporting version 0.10.0 plays the installed agent that every refusal must leave
  // untouched.
  const std::string old = "#!/bin/sh\necho quarvel 0.10.0\n";
  std::string dir = target.path(), exe = target.file("quarvel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the genuine asset, list and installed agent, so one case's changes do
    // not carry into the next.
    serve(kAsset, asset);
    serve("SHA256SUMS", sums);
    writeFile(exe, old);
    chmod(exe.c_str(), 0755);
    c.change();

    RunResult r = install(dir);
    // Every refusal must exit 1, give its own message plus "nothing was installed", and leave only
    // the old agent in place.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was installed")) << r.err;
    EXPECT_EQ(readFile(exe), old);
    EXPECT_EQ(updatetest::filesIn(dir), std::vector<std::string>{"quarvel"});
  }
}

// Machines without curl or without sha256sum: wget, and Perl's shasum, stand in. The script's
// PATH holds the chosen two and the few tools that every system has.
TEST_F(InstallScript, FetchesWithCurlOrWgetAndHashesWithSha256sumOrShasum) {
  const std::string sums = readFile(kRelease + "SHA256SUMS");
  struct Case {
    std::string fetch, hash;
    bool markedCRLF;
  } cases[] = {
      {"curl", "sha256sum", false},
      {"curl", "shasum", true},
      {"wget", "sha256sum", true},
      {"wget", "shasum", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fetch + " and " + c.hash + (c.markedCRLF ? ", binary marks and CRLF" : ""));
    serve("SHA256SUMS", c.markedCRLF ? withBinaryMarksAndCRLF(sums) : sums);
    // A separate tools directory and install directory per case, so each case's first install
    // really downloads.
    std::string tools = target.file(c.fetch + "-" + c.hash), dir = target.file("bin-" + c.fetch + "-" + c.hash);
    ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
    // Links each needed tool to its real path; pop_back drops the newline that command -v prints.
    for (const std::string& tool : {c.fetch, c.hash, std::string("uname"), std::string("mkdir"), std::string("mktemp"),
                                    std::string("rm"), std::string("chmod"), std::string("mv"), std::string("tr"),
                                    std::string("awk")}) {
      std::string real = testsupport::runShell("command -v " + tool).out;
      ASSERT_FALSE(real.empty()) << tool << " is not installed";
      real.pop_back();
      ASSERT_EQ(symlink(real.c_str(), (tools + "/" + tool).c_str()), 0) << tool;
    }
    // The PATH assignment applies only to the shell that runs the script, so the curl fetching the
    // script still uses the normal PATH, while the script sees only these links.
    const std::string shell = "PATH=" + shQuote(tools) + " /bin/sh";
    // The download count grows across cases, so each case measures its own increase.
    size_t downloads = assetDownloads();

    RunResult first = install(dir, shell);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "Installed quarvel " + updatetest::kNextVersion + " at " + dir + "/quarvel")) << first.out;
    EXPECT_EQ(versionOf(dir + "/quarvel"), "quarvel " + updatetest::kNextVersion + "\n");
    RunResult again = install(dir, shell);
    EXPECT_TRUE(contains(again.out, "up to date")) << again.out << again.err;
    // Exactly one more download: the second install of the case found the agent up to date.
    EXPECT_EQ(assetDownloads(), downloads + 1);
  }
}

// However the install directory is given (trailing slash, relative to the working directory,
// through a symbolic link), the script names it as an absolute path and tells whether PATH
// leads there.
TEST_F(InstallScript, NamesTheInstallDirectoryByItsAbsolutePath) {
  const std::string real = target.file("real"), link = target.file("link");
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(real.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  struct Case {
    std::string typed, pathEntry, installedIn;
  } cases[] = {
      {target.file("bin") + "/", target.file("bin"), target.file("bin")},
      {"rel/bin", "", target.file("rel/bin")},
      {link, link + "/", real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // The cd gives the relative "rel/bin" its base inside target.
    std::string before = "cd " + shQuote(target.path()) + " && ";
    if (!c.pathEntry.empty()) before += "PATH=" + shQuote(c.pathEntry) + ":$PATH && ";

    RunResult r = install(c.typed, "sh", before);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The "\n" right after "/quarvel" makes the whole absolute path match, not just a prefix of
    // it.
    EXPECT_TRUE(contains(r.out, "Installed quarvel " + updatetest::kNextVersion + " at " + c.installedIn + "/quarvel\n"))
        << r.out;
    if (c.pathEntry.empty()) {
      EXPECT_TRUE(contains(r.out, "Note: " + c.installedIn + " is not on your PATH")) << r.out;
    } else {
      EXPECT_FALSE(contains(r.out, "Note:")) << r.out;
    }
  }
}

// `curl | sh` runs what has arrived so far: a download that breaks off at any line must do
// nothing at all.
TEST_F(InstallScript, AScriptCutShortDoesNothing) {
  auto script = devservice::installScript(api->baseUrl());
  ASSERT_TRUE(script);
  const std::string cuts = target.file("cuts"), dir = target.file("bin");
  ASSERT_EQ(mkdir(cuts.c_str(), 0755), 0);
  size_t count = 0;
  // Writes every prefix that ends at a newline, except the whole script. For "a\nb\nc\n" (size 6)
  // the newlines are at 1, 3 and 5, which gives "a\n" and "a\nb\n"; at 5, 6 < 6 fails.
  for (size_t end = script->find('\n'); end + 1 < script->size(); end = script->find('\n', end + 1)) {
    writeFile(cuts + "/" + std::to_string(count++), script->substr(0, end + 1));
  }
  // One shell runs them all, in order, and names the first that left a trace.
  RunResult r = testsupport::runShell(
      unprivileged("i=0; while [ $i -lt " + std::to_string(count) + " ]; do sh " + shQuote(cuts) +
                   "/$i >/dev/null 2>&1; [ -e \"$QUARVEL_INSTALL_DIR\" ] && { echo $i; break; }; i=$((i + 1)); done"),
      {{"QUARVEL_INSTALL_DIR", dir}});
  // The output is the failing index and a newline. The last character is cut to name the file, and
  // the prefix's own final newline is cut so rfind finds its last line.
  if (!r.out.empty()) {
    std::string part = readFile(cuts + "/" + r.out.substr(0, r.out.size() - 1));
    part.pop_back();
    FAIL() << "cut after this line, the script created " << dir << ":\n" << part.substr(part.rfind('\n') + 1);
  }
  // The cut scripts run directly, without curl, so any request here would have come from a partial
  // script.
  EXPECT_TRUE(api->requests().empty());
}

TEST_F(InstallScript, ADirectoryItMayNotWriteToIsNamedBeforeAnyDownload) {
  std::string dir = target.file("locked");
  // Mode 0555 leaves the directory unwritable for its owner, and as root for nobody, who runs the
  // install.
  ASSERT_EQ(mkdir(dir.c_str(), 0555), 0);

  RunResult r = install(dir);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "cannot write to " + dir)) << r.err;
  EXPECT_TRUE(contains(r.err, "QUARVEL_INSTALL_DIR")) << r.err;
  EXPECT_EQ(updatetest::filesIn(dir), std::vector<std::string>{});
  // The refusal comes before any download of the asset.
  EXPECT_EQ(assetDownloads(), 0u);
}

// The command that the agent shows when it cannot replace itself, run as it stands: without
// a writable /usr/local/bin it installs into ~/.local/bin.
TEST_F(InstallScript, TheAgentsUpdateHintInstallsAWorkingAgent) {
  // As non-root with a writable /usr/local/bin, the hint would install there instead of under
  // HOME.
  if (geteuid() != 0 && access("/usr/local/bin", W_OK) == 0) {
    GTEST_SKIP() << "/usr/local/bin is writable: the hint would install there";
  }
  std::string hint =
      quarvel::updateHint(api->baseUrl(), "/usr/bin/quarvel", updatetest::kNextVersion, state.file("no-package.list"));
  ASSERT_TRUE(contains(hint, "run: ")) << hint;
  // Everything after "run: " is the command, run exactly as the agent shows it.
  std::string command = hint.substr(hint.find("run: ") + 5);
  TempDir home;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
  }

  // HOME is an empty directory and PATH excludes ~/.local/bin, so the install lands there and the
  // "not on your PATH" note must appear.
  RunResult r = testsupport::runShell(unprivileged(command), {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string exe = home.path() + "/.local/bin/quarvel";
  EXPECT_EQ(versionOf(exe), "quarvel " + updatetest::kNextVersion + "\n");
  EXPECT_TRUE(contains(r.out, home.path() + "/.local/bin is not on your PATH")) << r.out;
}

TEST(InstallScriptText, CarriesTheServiceURLAndRefusesOneThatCouldBreakOutOfItsQuotes) {
  auto script = devservice::installScript("http://127.0.0.1:8470");
  ASSERT_TRUE(script);
  // The URL is placed inside single quotes in the script's api assignment.
  EXPECT_TRUE(contains(*script, "  api='http://127.0.0.1:8470'\n"));
  EXPECT_FALSE(contains(*script, "__QUARVEL_API__"));
  // Each of these must be refused: an empty URL, one without a scheme, a non-HTTP scheme, and URLs
  // containing a quote, a newline, a space or a trailing backslash.
  for (const char* bad : {"", "127.0.0.1:8470", "ftp://x.test", "http://x.test/'; rm -rf ~; '", "http://x.test/\nid",
                          "http://x .test", "http://x.test\\"}) {
    EXPECT_FALSE(devservice::installScript(bad)) << bad;
  }
}

}  // namespace
