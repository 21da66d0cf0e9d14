// The Debian package that scripts/release.sh builds beside the release: lintian's verdict,
// its dependencies and, where the tests run as root (as in CI), a real dpkg install and
// removal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/tmux.h"
#include "update/update_support.h"

namespace {

using testsupport::RunResult;
using testsupport::runShell;
using testsupport::shQuote;
using namespace std::chrono_literals;

const std::string kReleaseDir = std::string(QUARVEL_NEXT_RELEASE) + "/downloads/agent";

std::string packagePath() {
  for (const auto& name : updatetest::filesIn(kReleaseDir)) {
    if (name.rfind("quarvel_" + updatetest::kNextVersion + "_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".deb") {
      return kReleaseDir + "/" + name;
    }
  }
  return "";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// dpkg waits for nobody: another package tool holding its lock makes it fail at once.
RunResult dpkg(const std::string& args) {
  RunResult r;
  for (int attempt = 0; attempt < 20; ++attempt) {
    r = runShell("dpkg " + args, {{"DEBIAN_FRONTEND", "noninteractive"}}, 120s);
    if (r.status == 0 || !contains(r.err, "lock")) break;
    std::this_thread::sleep_for(3s);
  }
  return r;
}

// The package holds the release build, not this one: a sanitizer build has nothing to add.
#ifdef QUARVEL_SANITIZED
#define SKIP_IN_SANITIZER_BUILDS() GTEST_SKIP() << "checked by the normal build"
#else
#define SKIP_IN_SANITIZER_BUILDS() (void)0
#endif

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(DebPackage, LintianFindsNoErrors) {
  SKIP_IN_SANITIZER_BUILDS();
  std::string deb = packagePath();
  ASSERT_FALSE(deb.empty()) << "no package built in " << kReleaseDir;
  RunResult r = runShell("lintian --fail-on error " + shQuote(deb), {}, 120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "E: ")) << r.out;
}

TEST(DebPackage, DependsOnTheLibrariesTheAgentLinks) {
  std::string deb = packagePath();
  ASSERT_FALSE(deb.empty()) << "no package built in " << kReleaseDir;
  std::string depends = runShell("dpkg-deb -f " + shQuote(deb) + " Depends").out;
  for (const char* package : {"libc6", "libssh-4", "libcurl4", "libssl3", "libhttp-parser2.9", "adduser"}) {
    EXPECT_TRUE(contains(depends, package)) << package << " missing from: " << depends;
  }
}

// Purges the package and removes the system user and state directory it made, also when the
// test fails midway; the test runs only where none of them existed before.
struct InstalledForTheTest {
  ~InstalledForTheTest() {
    dpkg("--purge quarvel");
    runShell("getent passwd quarvel >/dev/null && userdel quarvel; rm -rf /var/lib/quarvel");
  }
};

TEST(DebPackage, InstallsAWorkingAgentWithItsServiceAndRemovesEveryFile) {
  SKIP_IN_SANITIZER_BUILDS();
  if (geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
  std::string deb = packagePath();
  ASSERT_FALSE(deb.empty()) << "no package built in " << kReleaseDir;
  if (!runShell("dpkg-query -W quarvel").out.empty() || exists("/usr/bin/quarvel") ||
      runShell("getent passwd quarvel").status == 0 || exists("/var/lib/quarvel")) {
    GTEST_SKIP() << "quarvel is already installed on this machine; not touching it";
  }
  InstalledForTheTest cleanup;

  RunResult in = dpkg("-i " + shQuote(deb));
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  EXPECT_EQ(runShell("/usr/bin/quarvel --version").out, "quarvel " + updatetest::kNextVersion + "\n");

  // The unit is checked against the installed executable and manual page it names.
  RunResult verify = runShell("systemd-analyze verify quarvel.service", {}, 60s);
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.err, "");
  // bash-completion finds the completion by the command's name.
  RunResult completion = runShell(
      "bash -c '. /usr/share/bash-completion/bash_completion && __load_completion quarvel && complete -p quarvel'");
  EXPECT_TRUE(contains(completion.out, "-F _quarvel quarvel")) << completion.out << completion.err;
  // The service's user, whose home is the service's private state directory.
  EXPECT_TRUE(contains(runShell("getent passwd quarvel").out, ":/var/lib/quarvel:"));
  struct stat st;
  ASSERT_EQ(stat("/var/lib/quarvel", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(st.st_uid, 0u);

  std::vector<std::string> files;
  std::istringstream listed(runShell("dpkg -L quarvel").out);
  for (std::string path; std::getline(listed, path);) {
    struct stat f;
    if (stat(path.c_str(), &f) == 0 && !S_ISDIR(f.st_mode)) files.push_back(path);  // /lib may be a link
  }
  ASSERT_NE(std::find(files.begin(), files.end(), "/usr/bin/quarvel"), files.end());

  RunResult out = dpkg("-r quarvel");
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  for (const auto& path : files) EXPECT_FALSE(exists(path)) << path << " is left after dpkg -r";

  RunResult purge = dpkg("--purge quarvel");
  ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_FALSE(exists("/var/lib/quarvel"));
  EXPECT_EQ(runShell("dpkg-query -W -f='${Status}' quarvel 2>/dev/null").out.find("installed"), std::string::npos);
}

}  // namespace
