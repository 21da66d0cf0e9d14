#include "cmd/shutdown.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "api/session.h"
#include "state/app.h"
#include "ui/terminal.h"

namespace quarvel {

namespace {
constexpr std::chrono::seconds kLinkTeardownLimit{2};
}  // namespace

void shutdown(App& app) {
  app.quit.store(true);
  std::shared_ptr<SshClient> ssh;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    ssh = app.ssh;
    if (ssh) ssh->close();
  }
  // Relays add their bytes when they close: let the link's own thread close them before the
  // last heartbeat reads the counters. Local work only, so the wait is short.
  if (ssh) ssh->waitEnded(kLinkTeardownLimit);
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
