/*
 * Carries out a self-update. tryUpdate claims the update under UpdateStatus's mutex, finds the
 * running executable from the start-up record, and refuses when the system package list owns that
 * file. It then stages and verifies the new release beside the executable and renames it over the
 * old one. Each failure goes through finishUpdate and a Failed event with a note; on permission
 * errors the note tells how to update another way. On success the caller gets the replaced path
 * and version, and updating stays set.
 */
#include "update/update.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "config/files.h"
#include "state/version.h"
#include "update/stage.h"
#include "update/startup.h"
#include "update/version.h"

namespace quarvel {
namespace {

// Checks and claims the update under one hold of mu, so of several presses one proceeds.
bool claimUpdate(UpdateStatus& status, std::string& version) EXCLUDES(status.mu) {
  MutexLock lock(status.mu);
  version = status.latestVersion;
  // Fails when an update is already running or the latest known version is not newer than this
  // one; either way, the version that was read is handed back.
  if (status.updating || !isNewer(version, agentVersion)) return false;
  status.updating = true;
  status.updateNote.clear();
  return true;
}

std::string resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  // Falls back to the path unchanged when realpath fails, such as for a file that does not exist.
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

std::optional<Replaced> tryUpdate(UpdateStatus& status, const std::string& apiBase, AgentEvents& events,
                                  const std::string& packageList) {
  std::string version;
  if (!claimUpdate(status, version)) return std::nullopt;
  events.update(UpdateState::Started, version, "");
  auto fail = [&](const std::string& note) -> std::optional<Replaced> {
    finishUpdate(status, note);
    events.update(UpdateState::Failed, version, note);
    return std::nullopt;
  };

  std::string exe;
  if (Error e = locateExecutable(startup(), exe); !e.ok()) return fail("could not locate the running binary: " + e.text());
  // Symbolic links are resolved so the rename replaces the real file rather than the link, and so
  // the package list is compared against the real path.
  exe = resolveLinks(exe);
  // Even root must not swap a file of the Debian package behind dpkg's back: the package
  // database would then vouch for a file it never installed.
  if (packageOwns(packageList, exe)) return fail(updateHint(apiBase, exe, version, packageList));

  std::string staged;
  // The file is staged in the executable's own directory so the rename below stays within one
  // filesystem.
  if (Error e = stageBinary(apiBase + kReleasePath, kReleaseAsset, dirName(exe), staged); !e.ok()) {
    return fail(e.isPermission() ? updateHint(apiBase, exe, version, packageList) : e.text());
  }
  // rename swaps the file in one step; when it fails, the staged copy is removed.
  if (rename(staged.c_str(), exe.c_str()) != 0) {
    Error e = Error::sys(errno, "rename " + staged + " " + exe);
    unlink(staged.c_str());
    return fail(e.isPermission() ? updateHint(apiBase, exe, version, packageList) : "could not replace binary: " + e.text());
  }
  return Replaced{exe, version};
}

bool packageOwns(const std::string& packageList, const std::string& exePath) {
  std::string text;
  // A list that cannot be read counts as owning nothing.
  if (!readWholeFile(packageList, text).ok()) return false;  // no package installed
  std::istringstream list(text);
  for (std::string path; std::getline(list, path);) {
    // Each line of the list is one path, matched either as written or after its links are
    // resolved.
    if (path == exePath || resolveLinks(path) == exePath) return true;
  }
  return false;
}

std::string updateHint(const std::string& apiBase, const std::string& exePath, const std::string& version,
                       const std::string& packageList) {
  if (packageOwns(packageList, exePath)) {
    return "can't update in place — installed by the Debian package: download it from " + apiBase + kReleasePath +
           "/ and run sudo apt install ./quarvel_" + version + "_" + kReleaseArch + ".deb";
  }
  // A path under a Cellar or Caskroom directory points to the package manager that keeps such
  // directories, so the hint names its upgrade command.
  if (exePath.find("/Cellar/") != std::string::npos || exePath.find("/Caskroom/") != std::string::npos) {
    return "can't update in place — run: brew upgrade quarvel";
  }
  return "can't update in place — run: curl -fsSL " + apiBase + "/install.sh | sh";
}

void finishUpdate(UpdateStatus& status, const std::string& note) {
  MutexLock lock(status.mu);
  status.updating = false;
  status.updateNote = note;
}

}  // namespace quarvel
