// The Debian package that scripts/release.sh builds beside the release: lintian's verdict,
// its dependencies, its maintainer scripts and, where asked to (QUARVEL_SYSTEM_TESTS=1, as
// scripts/test.sh sets it; CI runs as root), a real dpkg install and removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/text.h"
#include "support/tmux.h"
#include "update/update_support.h"

namespace {

using testsupport::contains;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runShell;
using testsupport::shQuote;
using testsupport::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kSource = QUARVEL_SOURCE_DIR;
const std::string kReleaseDir = std::string(QUARVEL_NEXT_RELEASE) + "/downloads/agent";

std::string packagePath() {
  for (const auto& name : updatetest::filesIn(kReleaseDir)) {
    if (name.rfind("quarvel_" + updatetest::kNextVersion + "_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".deb") {
      return kReleaseDir + "/" + name;
    }
  }
  return "";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The package holds the release build, not this one: a sanitizer build has nothing to add.
#ifdef QUARVEL_SANITIZED
#define SKIP_IN_SANITIZER_BUILDS() GTEST_SKIP() << "checked by the normal build"
#else
#define SKIP_IN_SANITIZER_BUILDS() (void)0
#endif

TEST(DebPackage, LintianFindsNoErrors) {
  SKIP_IN_SANITIZER_BUILDS();
  std::string deb = packagePath();
  ASSERT_FALSE(deb.empty()) << "no package built in " << kReleaseDir;
  RunResult r = runShell("lintian --fail-on error " + shQuote(deb), {}, 120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "E: ")) << r.out;
}

// Package names in a Depends field ("libc6 (>= 2.34), libssl3 | libssl3t64"), every
// alternative, without versions or architectures.
std::set<std::string> dependedOn(const std::string& field) {
  std::set<std::string> names;
  std::regex name("(?:^|[,|])\\s*([a-z0-9][a-z0-9+.-]+)");
  for (std::sregex_iterator it(field.begin(), field.end(), name), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// The packages that ship a shared library of this machine's architecture under this name.
std::vector<std::string> packagesShipping(const std::string& soname, const std::string& multiarch) {
  std::vector<std::string> packages;
  for (const std::string& line : lines(runShell("dpkg -S " + shQuote("*/" + soname)).out)) {
    size_t colon = line.find(": /");
    if (colon == std::string::npos || !contains(line.substr(colon), "/" + multiarch + "/")) continue;
    std::istringstream names(line.substr(0, colon));
    for (std::string name; std::getline(names >> std::ws, name, ',');) packages.push_back(name.substr(0, name.find(':')));
  }
  return packages;
}

// Each library that the packaged executable asks the dynamic linker for must come with the
// package: some package that ships it is in Depends.
TEST(DebPackage, DependsOnAPackageOfEveryLibraryTheAgentLinks) {
  SKIP_IN_SANITIZER_BUILDS();
  std::string deb = packagePath();
  ASSERT_FALSE(deb.empty()) << "no package built in " << kReleaseDir;
  TempDir tree;
  ASSERT_EQ(runShell("dpkg-deb -x " + shQuote(deb) + " " + shQuote(tree.path())).status, 0);
  std::vector<std::string> needed =
      lines(runShell("objdump -p " + shQuote(tree.file("usr/bin/quarvel")) + " | awk '$1 == \"NEEDED\" { print $2 }'").out);
  ASSERT_FALSE(needed.empty());
  std::string multiarch = runShell("dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null").out;
  ASSERT_FALSE(multiarch.empty());
  multiarch.pop_back();
  std::set<std::string> depends = dependedOn(runShell("dpkg-deb -f " + shQuote(deb) + " Depends").out);

  for (const std::string& soname : needed) {
    std::vector<std::string> shipping = packagesShipping(soname, multiarch);
    ASSERT_FALSE(shipping.empty()) << "no installed package ships " << soname;
    EXPECT_TRUE(std::any_of(shipping.begin(), shipping.end(), [&](const std::string& p) { return depends.count(p); }))
        << soname << " (from " << joined(shipping) << ") is not in Depends: "
        << joined(std::vector<std::string>(depends.begin(), depends.end()));
  }
  EXPECT_TRUE(depends.count("adduser")) << "the maintainer scripts run adduser";
}

// The configure step meets an existing "quarvel" account. The commands that would change the
// machine are stand-ins that only log their calls.
TEST(MaintainerScripts, ConfigureUsesAnExistingAccountOnlyWhenItIsASystemAccount) {
  TempDir dir;
  const std::string bin = dir.file("bin"), log = dir.file("log");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  for (const char* tool : {"adduser", "install", "deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    testsupport::writeFile(bin + "/" + tool, "#!/bin/sh\necho " + std::string(tool) + " >>" + shQuote(log) + "\n");
    chmod((bin + "/" + tool).c_str(), 0755);
  }
  struct Case {
    const char* account;
    bool used;
  } cases[] = {
      {"quarvel:x:120:130:quarvel tunnel agent:/var/lib/quarvel:/usr/sbin/nologin", true},
      {"quarvel:x:1000:1000:Quentin Arvel:/home/quarvel:/bin/bash", false},
      {"quarvel:x:0:0:root alias:/root:/bin/sh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    testsupport::writeFile(bin + "/getent", "#!/bin/sh\necho " + shQuote(c.account) + "\n");
    chmod((bin + "/getent").c_str(), 0755);
    unlink(log.c_str());

    RunResult r = runShell("sh " + shQuote(kSource + "/dist/deb/postinst") + " configure ''",
                           {{"PATH", bin + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
    EXPECT_FALSE(contains(readFile(log), "adduser"));
    if (c.used) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_TRUE(contains(r.err, "the account 'quarvel' exists and is not a system account")) << r.err;
      EXPECT_EQ(readFile(log), "") << "changed the machine before refusing";
    }
  }
}

// dpkg waits for nobody: another package tool holding its lock makes it fail at once. Every
// dpkg call of one test retries until one deadline shared by them all.
class Dpkg {
 public:
  explicit Dpkg(std::chrono::seconds lockWait) : deadline_(Clock::now() + lockWait) {}
  RunResult operator()(const std::string& args) {
    for (;;) {
      RunResult r = runShell("dpkg " + args, {{"DEBIAN_FRONTEND", "noninteractive"}}, 60s);
      if (r.status == 0 || !contains(r.err, "lock") || Clock::now() + 3s > deadline_) return r;
      std::this_thread::sleep_for(3s);
    }
  }

 private:
  Clock::time_point deadline_;
};

// One machine-wide lock for the tests that change the machine, whichever checkout runs them.
// Its content records that a run changed the machine and has not put it back yet, so what a
// killed run left is told apart from an installation of someone's own.
class MachineLock {
 public:
  static constexpr const char* kPath = "/var/lib/quarvel-system-tests.lock";

  MachineLock() {
    fd_ = open(kPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    for (auto deadline = Clock::now() + 120s; fd_ >= 0 && !held_ && Clock::now() < deadline;) {
      held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
      if (!held_) std::this_thread::sleep_for(500ms);
    }
  }
  ~MachineLock() {
    if (fd_ >= 0) close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  bool held() const { return held_; }
  bool changed() const { return !readFile(kPath).empty(); }
  void setChanged(bool changed) {
    std::string note = changed ? "a test changed this machine and has not put it back\n" : "";
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, note.data(), note.size(), 0) != ssize_t(note.size())) {
      ADD_FAILURE() << "cannot write " << kPath;
    }
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// What the package and these tests leave on a machine.
std::vector<std::string> traces() {
  std::vector<std::string> found;
  std::string status = runShell("dpkg-query -W -f='${Status}' quarvel 2>/dev/null").out;
  if (!status.empty() && !contains(status, "not-installed")) found.push_back("package (" + status + ")");
  for (const char* path : {"/usr/bin/quarvel", "/var/lib/quarvel", "/etc/default/quarvel"}) {
    if (exists(path)) found.push_back(path);
  }
  if (runShell("getent passwd quarvel").status == 0) found.push_back("user quarvel");
  if (runShell("getent group quarvel").status == 0) found.push_back("group quarvel");
  return found;
}

void removeTraces(Dpkg& dpkg) {
  dpkg("--purge quarvel");
  runShell("if getent passwd quarvel >/dev/null; then userdel quarvel; fi; "
           "if getent group quarvel >/dev/null; then groupdel quarvel; fi; "
           "rm -rf /var/lib/quarvel /etc/default/quarvel");
}

// Puts the machine back as it was, also when the test fails midway.
struct PutBack {
  Dpkg& dpkg;
  MachineLock& lock;
  ~PutBack() {
    removeTraces(dpkg);
    std::vector<std::string> left = traces();
    if (left.empty()) lock.setChanged(false);
    else ADD_FAILURE() << "could not remove " << joined(left);
  }
};

// The README's advice for a failing service, as it stands there, run as root.
std::string readmeDiagnosis() {
  for (const std::string& line : lines(readFile(kSource + "/README.md"))) {
    size_t at = line.find("sudo sh -c ");
    if (at != std::string::npos && contains(line, "runuser -u quarvel")) return line.substr(at + 5);
  }
  return "";
}

TEST(DebPackage, InstallsAWorkingAgentWithItsServiceAndRemovesEveryFile) {
  SKIP_IN_SANITIZER_BUILDS();
  const char* wanted = std::getenv("QUARVEL_SYSTEM_TESTS");
  if (!wanted || std::string(wanted) != "1") {
    GTEST_SKIP() << "installs a package and adds a system user: runs with QUARVEL_SYSTEM_TESTS=1 (scripts/test.sh)";
  }
  ASSERT_EQ(geteuid(), 0u) << "QUARVEL_SYSTEM_TESTS=1 needs root for dpkg -i";
  std::string deb = packagePath();
  ASSERT_FALSE(deb.empty()) << "no package built in " << kReleaseDir;
  MachineLock lock;
  ASSERT_TRUE(lock.held()) << "another run holds " << MachineLock::kPath;
  Dpkg dpkg(90s);

  if (std::vector<std::string> found = traces(); !found.empty()) {
    ASSERT_TRUE(lock.changed()) << "quarvel is on this machine, not from these tests (" << joined(found)
                                << "); not touching it";
    removeTraces(dpkg);
    std::vector<std::string> left = traces();
    if (left.empty()) lock.setChanged(false);
    FAIL() << "an earlier run left " << joined(found)
           << (left.empty() ? "; removed now" : "; could not remove " + joined(left));
  }
  lock.setChanged(true);
  PutBack putBack{dpkg, lock};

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

  // The README's way to see why the service fails: as the service's user, with its settings
  // file, without a terminal. First without any authtoken, then with the settings file made
  // as the README says.
  const std::string diagnose = readmeDiagnosis();
  ASSERT_FALSE(diagnose.empty()) << "README gives no diagnosis command";
  RunResult bare = runShell(diagnose, {}, 30s);
  EXPECT_TRUE(contains(bare.out, "No authtoken configured")) << diagnose << "\n" << bare.out << bare.err;
  RunResult made = runShell("install -m 0600 /dev/null /etc/default/quarvel && "
                            "printf 'QUARVEL_AUTHTOKEN=tok\\nQUARVEL_API=http://127.0.0.1:9\\n' >/etc/default/quarvel");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(testsupport::fileMode("/etc/default/quarvel"), 0600);
  RunResult configured = runShell(diagnose, {}, 30s);
  EXPECT_TRUE(contains(configured.out, "http://127.0.0.1:9/api/agent/endpoints")) << configured.out << configured.err;
  EXPECT_FALSE(contains(configured.out, "No authtoken configured")) << configured.out;

  std::vector<std::string> files;
  for (const std::string& path : lines(runShell("dpkg -L quarvel").out)) {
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
