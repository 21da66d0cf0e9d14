#include "cmd/shutdown.h"

#include <cstdio>
#include <cstdlib>

#include "api/session.h"
#include "cmd/wiring.h"
#include "link/ssh_link.h"
#include "state/app.h"
#include "ui/terminal.h"

namespace quarvel {

void endRun(App& app, Terminal& term) {
  app.quit.set();
  closeSSH(app.link);  // before stopSessions, so the last heartbeat has the bytes of open connections
  Sessions sessions = sessionsOf(app);
  stopSessions(sessions);
  term.restore();
  std::fputs("\033[?25h\033[0m\033[2J\033[H", stdout);
}

void shutdown(App& app, Terminal& term) {
  endRun(app, term);
  std::fputs("quarvel stopped\n", stdout);
}

void endProcess(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace quarvel
