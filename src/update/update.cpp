#include "update/update.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "state/app.h"
#include "state/version.h"
#include "update/stage.h"
#include "update/startup.h"
#include "update/version.h"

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

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<Replaced> tryUpdate(App& app) {
  std::string version;
  if (!claimUpdate(app, version)) return std::nullopt;

  std::string exe;
  if (Error e = locateExecutable(startup(), exe); !e.ok()) {
    finishUpdate(app, "could not locate the running binary: " + e.text());
    return std::nullopt;
  }
  exe = resolveLinks(exe);

  std::string staged;
  if (Error e = stageBinary(app.cfg.api + kReleasePath, kReleaseAsset, dirName(exe), staged); !e.ok()) {
    finishUpdate(app, e.isPermission() ? updateHint(app, exe) : e.text());
    return std::nullopt;
  }
  if (rename(staged.c_str(), exe.c_str()) != 0) {
    Error e = Error::sys(errno, "rename " + staged + " " + exe);
    unlink(staged.c_str());
    finishUpdate(app, e.isPermission() ? updateHint(app, exe) : "could not replace binary: " + e.text());
    return std::nullopt;
  }
  return Replaced{exe, version};
}

std::string updateHint(const App& app, const std::string& exePath) {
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
