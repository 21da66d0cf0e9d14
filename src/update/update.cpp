#include "update/update.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <vector>

#include "api/session.h"
#include "cmd/signals.h"
#include "config/files.h"
#include "link/ssh_link.h"
#include "state/app.h"
#include "state/palette.h"
#include "state/text.h"
#include "state/version.h"
#include "ui/terminal.h"
#include "update/stage.h"
#include "update/startup.h"
#include "update/version.h"

extern char** environ;

namespace quarvel {
namespace {

// Checks and claims the update under one hold of mu, so of several presses one proceeds.
bool claimUpdate(App& app, std::string& version) {
  std::lock_guard<std::mutex> lock(app.mu);
  version = app.latestVersion;
  if (app.updating || !isNewer(version, agentVersion)) return false;
  app.updating = true;
  app.updateNote.clear();
  return true;
}

std::string resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Steps past the point of no return: the new executable is in place.
void restart(App& app, const std::string& exe, const std::string& version) {
  app.quit.store(true);
  closeSSH(app);  // before stopSessions, so the last heartbeat has the bytes of open connections
  stopSessions(app);
  restoreTerm(app);
  std::printf("\033[?25h\033[0m\033[2J\033[H");
  std::printf("quarvel updated to %s — restarting…\n", escapeControls(version).c_str());
  std::fflush(stdout);

  std::vector<char*> argv;
  for (const std::string& a : startup().argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  restoreSignalMask();  // the stop signals are blocked while the agent runs, and the mask survives exec
  execve(exe.c_str(), argv.data(), environ);
  Error failed = Error::sys(errno, "exec " + exe);
  // Stopped in place: the next Ctrl+C, now a SIGINT, must reach the watcher for the ordinary
  // shutdown rather than end the process through this thread.
  blockStopSignals();
  std::string note = "updated, but restart failed — run quarvel again: " + failed.text();
  finishUpdate(app, note);
  // The dashboard no longer draws, so the note has to be said here; the terminal is back in
  // its normal mode.
  std::printf("%s%s%s\n", color::error, escapeControls(note).c_str(), color::reset);
  std::fflush(stdout);
}

}  // namespace

void tryUpdate(App& app, const std::string& packageList) {
  std::string version;
  if (!claimUpdate(app, version)) return;

  std::string exe;
  if (Error e = locateExecutable(startup(), exe)) {
    finishUpdate(app, "could not locate the running binary: " + e.text());
    return;
  }
  exe = resolveLinks(exe);
  // Even root must not swap a file of the Debian package behind dpkg's back: the package
  // database would then vouch for a file it never installed.
  if (packageOwns(packageList, exe)) {
    finishUpdate(app, updateHint(app, exe, version, packageList));
    return;
  }

  std::string staged;
  if (Error e = stageBinary(app.cfg.api + kReleasePath, kReleaseAsset, dirName(exe), staged)) {
    finishUpdate(app, e.isPermission() ? updateHint(app, exe, version, packageList) : e.text());
    return;
  }
  if (rename(staged.c_str(), exe.c_str()) != 0) {
    Error e = Error::sys(errno, "rename " + staged + " " + exe);
    unlink(staged.c_str());
    finishUpdate(app, e.isPermission() ? updateHint(app, exe, version, packageList) : "could not replace binary: " + e.text());
    return;
  }
  restart(app, exe, version);
}

bool packageOwns(const std::string& packageList, const std::string& exePath) {
  std::string text;
  if (readWholeFile(packageList, text)) return false;  // no package installed
  std::istringstream list(text);
  for (std::string path; std::getline(list, path);) {
    if (path == exePath || resolveLinks(path) == exePath) return true;
  }
  return false;
}

std::string updateHint(const App& app, const std::string& exePath, const std::string& version,
                       const std::string& packageList) {
  if (packageOwns(packageList, exePath)) {
    return "can't update in place — installed by the Debian package: download it from " + app.cfg.api + kReleasePath +
           "/ and run sudo apt install ./quarvel_" + version + "_" + kReleaseArch + ".deb";
  }
  if (exePath.find("/Cellar/") != std::string::npos || exePath.find("/Caskroom/") != std::string::npos) {
    return "can't update in place — run: brew upgrade quarvel";
  }
  return "can't update in place — run: curl -fsSL " + app.cfg.api + "/install.sh | sh";
}

void finishUpdate(App& app, const std::string& note) {
  std::lock_guard<std::mutex> lock(app.mu);
  app.updating = false;
  app.updateNote = note;
}

}  // namespace quarvel
