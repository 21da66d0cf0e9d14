#include "cmd/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "cmd/inspection.h"
#include "cmd/shutdown.h"
#include "cmd/signals.h"
#include "state/app.h"
#include "state/palette.h"
#include "state/text.h"
#include "ui/terminal.h"
#include "update/startup.h"
#include "update/update.h"

extern char** environ;

namespace quarvel {
namespace {

// Nothing the old image has open may reach the new one. Libraries open descriptors without
// close-on-exec (the inspector's server accepts connections that way): an inherited socket
// would stay open with nobody reading it, and a page's event stream would never see its end.
void closeEverythingOnExec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no such flag.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != dirfd(dir)) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  closedir(dir);
}

// Past the point of no return: the new executable is in place.
void restart(App& app, Terminal& term, Inspection& inspection, const Replaced& replaced) {
  endRun(app, term);
  std::printf("quarvel updated to %s — restarting…\n", escapeControls(replaced.version).c_str());
  std::fflush(stdout);
  app.events->update(UpdateState::Restarting, replaced.version, "");
  inspection.flush();

  std::vector<char*> argv;
  for (const std::string& a : startup().argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  closeEverythingOnExec();
  restoreSignalMask();  // the stop signals are blocked while the agent runs, and the mask survives exec
  execve(replaced.exe.c_str(), argv.data(), environ);
  Error failed = Error::sys(errno, "exec " + replaced.exe);
  // Stopped in place: the next Ctrl+C, now a SIGINT, must reach the watcher for the ordinary
  // shutdown rather than end the process through this thread.
  blockStopSignals();
  std::string note = "updated, but restart failed — run quarvel again: " + failed.text();
  finishUpdate(app.update, note);
  app.events->update(UpdateState::Failed, replaced.version, note);
  // The dashboard no longer draws, so the note has to be said here; the terminal is back in
  // its normal mode.
  std::printf("%s%s%s\n", color::error, escapeControls(note).c_str(), color::reset);
  std::fflush(stdout);
}

}  // namespace

void updateAndRestart(App& app, Terminal& term, Inspection& inspection) {
  if (std::optional<Replaced> replaced = tryUpdate(app.update, app.cfg.api, *app.events)) {
    restart(app, term, inspection, *replaced);
  }
}

}  // namespace quarvel
