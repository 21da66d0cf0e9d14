#include "cmd/shutdown.h"

#include <cstdio>
#include <cstdlib>

#include "api/session.h"
#include "link/ssh_link.h"
#include "state/app.h"
#include "ui/terminal.h"

namespace quarvel {

void shutdown(App& app) {
  app.quit.store(true);
  closeSSH(app);
  stopSessions(app);
  restoreTerm(app);
  std::fputs("\033[?25h\033[0m\033[2J\033[H", stdout);
  std::fputs("quarvel stopped\n", stdout);
}

void endProcess(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace quarvel
