#include "cmd/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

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

// Past the point of no return: the new executable is in place.
void restart(App& app, Terminal& term, const Replaced& replaced) {
  endRun(app, term);
  std::printf("quarvel updated to %s — restarting…\n", escapeControls(replaced.version).c_str());
  std::fflush(stdout);

  std::vector<char*> argv;
  for (const std::string& a : startup().argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  restoreSignalMask();  // the stop signals are blocked while the agent runs, and the mask survives exec
  execve(replaced.exe.c_str(), argv.data(), environ);
  Error failed = Error::sys(errno, "exec " + replaced.exe);
  // Stopped in place: the next Ctrl+C, now a SIGINT, must reach the watcher for the ordinary
  // shutdown rather than end the process through this thread.
  blockStopSignals();
  std::string note = "updated, but restart failed — run quarvel again: " + failed.text();
  finishUpdate(app.update, note);
  // The dashboard no longer draws, so the note has to be said here; the terminal is back in
  // its normal mode.
  std::printf("%s%s%s\n", color::error, escapeControls(note).c_str(), color::reset);
  std::fflush(stdout);
}

}  // namespace

void updateAndRestart(App& app, Terminal& term) {
  if (std::optional<Replaced> replaced = tryUpdate(app.update, app.cfg.api)) restart(app, term, *replaced);
}

}  // namespace quarvel
