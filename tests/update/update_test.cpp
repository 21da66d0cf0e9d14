/*
 * Exercises the self-update path: how updateHint picks its advice text, how locateExecutable
 * resolves the start path, and how tryUpdate behaves against a fake API that serves the release
 * asset and its SHA256SUMS list. The TryUpdate fixture resets the process-wide startup() record
 * around each test and writes an old executable into a temporary bin directory. It reads
 * app.update only under app.mu, because tryUpdate claims and releases the update through those
 * same fields. Each test then checks the updating flag and note, the events told, the executable's
 * bytes, the files left in bin and the requests the fake API saw.
 */
#include "update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fake_api.h"
#include "state/app.h"
#include "state/version.h"
#include "support/process.h"
#include "support/recorded_events.h"
#include "support/unprivileged.h"
#include "update/startup.h"
#include "update/update_support.h"

namespace {

using updatetest::filesIn;
using updatetest::kNextVersion;
using namespace std::chrono_literals;

const std::string kAssetPath = std::string("/downloads/agent/") + quarvel::kReleaseAsset;
const std::string kSumsPath = "/downloads/agent/SHA256SUMS";
// Serving this as the listed checksum makes the body "not abc" fail verification in
// serveTamperedRelease, while ReplacementRefusedRemovesTheStagedFile pairs it with "abc" and
// staging gets through.
const std::string kAbcSum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A file list as dpkg keeps it for an installed package, naming dir's "quarvel" through a
// symbolic link to dir, the way /bin names /usr/bin on a merged-/usr system.
std::string packageListNaming(const testsupport::TempDir& tmp, const std::string& dir) {
  // The list names the directory only through this link, so bin/quarvel matches only if the lookup
  // resolves links on both sides.
  std::string alias = tmp.file("alias");
  symlink(dir.c_str(), alias.c_str());
  std::string list = tmp.file("quarvel.list");
  // Besides directory entries and a man page, only alias/quarvel names a program, so
  // bin/quarvel-dev, in the same directory, stays outside the package.
  testsupport::writeFile(list, "/.\n/usr\n" + alias + "\n" + alias + "/quarvel\n/usr/share/man/man1/quarvel.1.gz\n");
  return list;
}

std::string packageHint(const std::string& api) {
  return "can't update in place — installed by the Debian package: download it from " + api +
         "/downloads/agent/ and run sudo apt install ./quarvel_" + kNextVersion + "_" + quarvel::kReleaseArch + ".deb";
}

TEST(UpdateHint, PackageFilesThenBrewInstallationsElseTheInstallScript) {
  quarvel::App app;
  // No server listens here; the address only shows up inside the expected texts.
  app.cfg.api = "http://127.0.0.1:9";
  testsupport::TempDir tmp;
  std::string bin = tmp.file("bin");
  mkdir(bin.c_str(), 0755);
  for (const char* name : {"quarvel", "quarvel-dev"}) testsupport::writeFile(bin + "/" + name, "agent");
  const std::string list = packageListNaming(tmp, bin);

  const std::string brew = "can't update in place — run: brew upgrade quarvel";
  const std::string script = "can't update in place — run: curl -fsSL http://127.0.0.1:9/install.sh | sh";
  // The package list wins first, then a Cellar or Caskroom path component means brew, and anything
  // else gets the install script; "Cellarman" and lowercase "cellar" show that brew needs that
  // exact component.
  const std::pair<std::string, std::string> cases[] = {
      {bin + "/quarvel", packageHint(app.cfg.api)},
      {bin + "/quarvel-dev", script},
      {"/opt/homebrew/Cellar/quarvel/0.11.0/bin/quarvel", brew},
      {"/usr/local/Caskroom/quarvel/0.11.0/quarvel", brew},
      {"/usr/local/bin/quarvel", script},
      {"/home/me/Cellarman/quarvel", script},
      {"/home/me/cellar/quarvel", script},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(quarvel::updateHint(app.cfg.api, path, kNextVersion, list), want) << path;
  // Without the package's list nothing is dpkg's.
  EXPECT_EQ(quarvel::updateHint(app.cfg.api, bin + "/quarvel", kNextVersion, tmp.file("missing.list")), script);
}

TEST(LocateExecutable, AbsoluteOrFromTheStartDirectory) {
  struct Case {
    const char* exe;
    bool cwdKnown;
    std::string want;  // the path, or the error text
  };
  const Case cases[] = {
      {"/usr/bin/quarvel", false, "/usr/bin/quarvel"},
      {"./quarvel", true, "/work/dir/quarvel"},
      {"bin/quarvel", true, "/work/dir/bin/quarvel"},
      {"./", true, "/work/dir/./"},
      {"", true, "cannot find executable path"},
      {"./quarvel", false, "getwd: No such file or directory"},
  };
  for (const Case& c : cases) {
    quarvel::Startup s;
    s.exe = c.exe;
    // An unknown start directory only matters for relative paths: the absolute case still succeeds
    // with cwdErr set.
    if (c.cwdKnown) s.cwd = "/work/dir";
    else s.cwdErr = quarvel::Error::sys(ENOENT, "getwd");
    std::string path;
    quarvel::Error e = quarvel::locateExecutable(s, path);
    // A success is compared by its path and a failure by its error text, so one want column covers
    // both kinds of case.
    EXPECT_EQ(e.ok() ? path : e.text(), c.want) << c.exe;
  }
}

class TryUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // startup() is process-wide state, so it is cleared here and in TearDown; otherwise one test's
    // exe would leak into the next.
    quarvel::startup() = {};
    app.cfg.api = api.baseUrl();
    bin = dir.file("bin");
    mkdir(bin.c_str(), 0755);
    exe = bin + "/quarvel";
    // The known content "old agent" lets tests see whether the file was replaced.
    testsupport::writeFile(exe, "old agent");
  }
  void TearDown() override { quarvel::startup() = {}; }

  void announce(const std::string& version) {
    // Taken because tryUpdate reads and writes app.update under this same mutex, possibly from
    // another thread.
    quarvel::MutexLock lock(app.mu);
    app.update.latestVersion = version;
  }
  std::pair<bool, std::string> state() {
    quarvel::MutexLock lock(app.mu);
    return {app.update.updating, app.update.updateNote};
  }
  void serve(const std::string& path, int status, const std::string& body,
             std::chrono::milliseconds delay = 0ms) {
    devservice::Answer a;
    a.status = status;
    a.body = body;
    a.contentType = "application/octet-stream";
    // A delay keeps a download in flight so that a second press can arrive during it.
    a.delay = delay;
    api.on("GET", path, a);
  }
  // A release whose published checksum does not match its content.
  void serveTamperedRelease(std::chrono::milliseconds delay = 0ms) {
    serve(kAssetPath, 200, "not abc", delay);
    serve(kSumsPath, 200, kAbcSum + "  " + quarvel::kReleaseAsset + "\n");
  }

  devservice::FakeApi api;
  quarvel::App app;
  testsupport::TempDir dir;
  std::string bin, exe;
};

TEST_F(TryUpdate, RefusesSilentlyWithoutANewerVersionOrWhileUpdating) {
  quarvel::startup().exe = exe;
  serveTamperedRelease();
  struct Case {
    std::string latest;
    bool updating;
  };
  // Empty, equal, older and pre-release announcements are none of them newer, and the last case is
  // newer but already being updated.
  const Case cases[] = {{"", false},
                        {quarvel::agentVersion, false},
                        {updatetest::olderVersion(), false},
                        {"1.0.0-rc1", false},
                        {kNextVersion, true}};
  for (const Case& c : cases) {
    announce(c.latest);
    {
      quarvel::MutexLock lock(app.mu);
      app.update.updating = c.updating;
      // A preset note proves that a refusal leaves the note untouched.
      app.update.updateNote = "earlier note";
    }
    testsupport::RecordedEvents told;
    EXPECT_FALSE(quarvel::tryUpdate(app.update, app.cfg.api, told).has_value());
    EXPECT_EQ(state(), std::make_pair(c.updating, std::string("earlier note"))) << c.latest;
    EXPECT_TRUE(told.lines().empty()) << c.latest;
  }
  // No request at all means each refusal happens before any download.
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(TryUpdate, WithoutAnExecutablePath) {
  // startup().exe stays empty after SetUp, so locating the binary fails and its error becomes the
  // note.
  announce(kNextVersion);
  EXPECT_FALSE(quarvel::tryUpdate(app.update, app.cfg.api, quarvel::noEvents()).has_value());
  EXPECT_EQ(state(), std::make_pair(false, std::string("could not locate the running binary: cannot find executable path")));
}

TEST_F(TryUpdate, FailedCheckKeepsTheExecutableAndALaterPressTriesAgain) {
  quarvel::startup().exe = exe;
  announce(kNextVersion);
  serveTamperedRelease();
  testsupport::RecordedEvents told;
  EXPECT_FALSE(quarvel::tryUpdate(app.update, app.cfg.api, told).has_value());
  EXPECT_EQ(state(), std::make_pair(false, std::string("checksum mismatch — update aborted")));
  // A failed attempt reports both a start event and a failure event carrying the same note.
  EXPECT_EQ(told.lines(), (std::vector<std::string>{"update started " + kNextVersion,
                                                    "update failed " + kNextVersion + ": checksum mismatch — update aborted"}));
  EXPECT_EQ(testsupport::readFile(exe), "old agent");
  // Only the original entry is left, so nothing staged survives the mismatch.
  EXPECT_EQ(filesIn(bin), std::vector<std::string>{"quarvel"});

  // The later registration for the asset path is what the second attempt gets, as the 404 note
  // below shows.
  serve(kAssetPath, 404, "");
  quarvel::tryUpdate(app.update, app.cfg.api, quarvel::noEvents());
  EXPECT_EQ(state(), std::make_pair(false, "download failed: HTTP 404 for " + api.baseUrl() + kAssetPath));
  // A second GET proves the failure released the claim, so the later press ran a new attempt.
  EXPECT_EQ(api.requests("GET", kAssetPath).size(), 2u);
}

TEST_F(TryUpdate, SecondPressWhileUpdatingReturnsAtOnce) {
  quarvel::startup().exe = exe;
  announce(kNextVersion);
  // The 2 s delay keeps the first attempt downloading while the second press comes.
  serveTamperedRelease(2s);  // the first update is still downloading when the second press comes
  std::thread first([this] { quarvel::tryUpdate(app.update, app.cfg.api, quarvel::noEvents()); });
  // Polls at most 1000 × 10 ms, about 10 s, until the first thread has claimed the update.
  for (int i = 0; i < 1000 && !state().first; ++i) std::this_thread::sleep_for(10ms);
  quarvel::tryUpdate(app.update, app.cfg.api, quarvel::noEvents());
  // The second press changes nothing: the flag is still true, and the note is empty because the
  // running attempt cleared it.
  EXPECT_EQ(state(), std::make_pair(true, std::string()));
  first.join();
  EXPECT_EQ(state().second, "checksum mismatch — update aborted");
  // Only the first attempt downloaded.
  EXPECT_EQ(api.requests("GET", kAssetPath).size(), 1u);
}

TEST_F(TryUpdate, ReplacementRefusedRemovesTheStagedFile) {
  // A directory in the executable's place: the release stages fine, the rename cannot work.
  std::remove(exe.c_str());
  mkdir(exe.c_str(), 0755);
  // A file inside keeps the directory non-empty, so it can't be renamed over.
  testsupport::writeFile(exe + "/keep", "x");
  quarvel::startup().exe = exe;
  announce(kNextVersion);
  serve(kAssetPath, 200, "abc");
  serve(kSumsPath, 200, kAbcSum + "  " + quarvel::kReleaseAsset + "\n");
  EXPECT_FALSE(quarvel::tryUpdate(app.update, app.cfg.api, quarvel::noEvents()).has_value());
  auto [updating, note] = state();
  EXPECT_FALSE(updating);
  // rfind from position 0 is a prefix test; the staged name goes on past ".quarvel-update-" with a
  // part that varies.
  EXPECT_EQ(note.rfind("could not replace binary: rename " + bin + "/.quarvel-update-", 0), 0u) << note;
  // The staged file was deleted after the failed rename.
  EXPECT_EQ(filesIn(bin), std::vector<std::string>{"quarvel"});
}

TEST_F(TryUpdate, ReplacesTheExecutableAndGivesItForTheRestart) {
  // A link to the executable: the release goes where the link points.
  std::string link = dir.file("quarvel-link");
  ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);
  quarvel::startup().exe = link;
  announce(kNextVersion);
  // The bytes are never executed here; they only need to pass checksumsFor's list and end up in
  // place of the executable.
  updatetest::serveRelease(api, updatetest::kUnrunnableAsset, updatetest::checksumsFor(updatetest::kUnrunnableAsset));
  std::optional<quarvel::Replaced> replaced = quarvel::tryUpdate(app.update, app.cfg.api, quarvel::noEvents());
  ASSERT_TRUE(replaced.has_value());
  // The restart target is the canonical path the link points to, not the link.
  EXPECT_EQ(replaced->exe, std::filesystem::canonical(exe).string());
  EXPECT_EQ(replaced->version, kNextVersion);
  EXPECT_EQ(testsupport::readFile(exe), updatetest::kUnrunnableAsset);
  EXPECT_EQ(filesIn(bin), std::vector<std::string>{"quarvel"});
  // Still claimed: the restart follows, and a second press must not start another update.
  EXPECT_EQ(state(), std::make_pair(true, std::string()));
  EXPECT_FALSE(quarvel::tryUpdate(app.update, app.cfg.api, quarvel::noEvents()).has_value());
  // The refused second press made no download.
  EXPECT_EQ(api.requests("GET", kAssetPath).size(), 1u);
}

// Even root, who could write there, leaves a file of the Debian package to dpkg: the hint
// comes before any download.
TEST_F(TryUpdate, ExecutableOfThePackageGetsThePackageRouteBeforeAnyDownload) {
  testsupport::TempDir tmp;
  // The package list reaches bin through one link and startup().exe through another, so both must
  // be resolved to match.
  const std::string list = packageListNaming(tmp, bin);
  std::string link = dir.file("quarvel-link");
  ASSERT_EQ(symlink(exe.c_str(), link.c_str()), 0);
  quarvel::startup().exe = link;
  announce(kNextVersion);
  serveTamperedRelease();

  // The list path is passed explicitly as the fourth argument.
  quarvel::tryUpdate(app.update, app.cfg.api, quarvel::noEvents(), list);
  EXPECT_EQ(state(), std::make_pair(false, packageHint(api.baseUrl())));
  // The tampered release is served but never fetched: the package check comes first.
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(testsupport::readFile(exe), "old agent");
  EXPECT_EQ(filesIn(bin), std::vector<std::string>{"quarvel"});
}

TEST_F(TryUpdate, UnwritableDirectoryGivesTheHintForTheResolvedPath) {
  // A command directory entry pointing into a brew cellar that may not be written to, and a
  // plain read-only directory elsewhere.
  std::string cellarBin = dir.file("Cellar/quarvel/0.11.0/bin");
  std::filesystem::create_directories(cellarBin);
  testsupport::writeFile(cellarBin + "/quarvel", "old agent");
  std::remove(exe.c_str());
  // exe becomes a link into a path with a Cellar component, so the brew advice shows that the hint
  // is judged on the resolved path.
  ASSERT_EQ(symlink((cellarBin + "/quarvel").c_str(), exe.c_str()), 0);
  std::string ro = dir.file("ro");
  mkdir(ro.c_str(), 0755);
  testsupport::writeFile(ro + "/quarvel", "old agent");
  // Lets the unprivileged child get through the temporary directory.
  chmod(dir.path().c_str(), 0755);  // reachable for the unprivileged child
  // Removing write permission makes in-place replacement impossible for a non-root process.
  for (const std::string& d : {cellarBin, ro}) chmod(d.c_str(), 0555);

  const std::pair<std::string, std::string> cases[] = {
      {exe, "can't update in place — run: brew upgrade quarvel"},
      {ro + "/quarvel", "can't update in place — run: curl -fsSL " + api.baseUrl() + "/install.sh | sh"},
  };
  for (const auto& [start, want] : cases) {
    quarvel::startup().exe = start;
    // Runs in a child without root, since root could write into the read-only directories anyway;
    // an empty result means privileges could not be dropped.
    auto note = testsupport::runUnprivileged([&] {
      // A fresh App in the child, so the parent's update state stays unused.
      quarvel::App child;
      child.cfg.api = api.baseUrl();
      child.update.latestVersion = kNextVersion;
      quarvel::tryUpdate(child.update, child.cfg.api, quarvel::noEvents());
      return child.update.updateNote;
    });
    if (!note) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(*note, want) << start;
  }
  EXPECT_TRUE(api.requests().empty());
  // Write permission comes back so that the directories' contents can be removed during cleanup.
  for (const std::string& d : {cellarBin, ro}) chmod(d.c_str(), 0755);
}

}  // namespace
