#include "link/ssh_link.h"

#include <thread>

#include "state/app.h"
#include "tunnel/io_loop.h"
#include "tunnel/listeners.h"

namespace quarvel {

namespace {
// The teardown is local work only (closing sockets and channels), so this is generous.
constexpr std::chrono::seconds kLinkTeardownLimit{2};
}  // namespace

int nextRetryDelay(int seconds) { return seconds < 10 ? seconds * 2 : seconds; }

void LinkDeps::sleepUnlessQuit(App& app, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!app.quit.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void setSSH(App& app, std::shared_ptr<SshClient> client, bool up, const std::string& note) {
  std::lock_guard<std::mutex> lock(app.mu);
  app.ssh = std::move(client);
  app.sshUp = up;
  app.sshNote = note;
}

void closeSSH(App& app) {
  std::shared_ptr<SshClient> ssh;
  {
    std::lock_guard<std::mutex> lock(app.mu);
    ssh = app.ssh;
    if (ssh) ssh->close();
  }
  if (ssh) ssh->waitEnded(kLinkTeardownLimit);
}

void keepalive(const std::shared_ptr<IoLoop>& link) {
  while (!link->waitEnded(kKeepalivePeriod)) {
    if (link->keepalive(kKeepaliveReplyLimit)) {
      link->close();
      return;
    }
  }
}

namespace {

// Runs one live connection until it ends, with its maintainer and keep-alive tasks.
void runConnection(App& app, const std::shared_ptr<IoLoop>& link) {
  setSSH(app, link, true, "");
  std::thread maintainer([&app, link] { maintainListeners(app, link); });
  std::thread keeper([link] { keepalive(link); });
  while (!link->waitEnded(std::chrono::hours(1))) {
  }
  setSSH(app, nullptr, false, "reconnecting");
  dropListeners(app);
  // Both notice the end at once (they wait on it), so this does not hold up the redial.
  maintainer.join();
  keeper.join();
}

}  // namespace

void connectSSH(App& app) { connectSSH(app, LinkDeps{}); }

void connectSSH(App& app, const LinkDeps& deps) {
  int delay = 1;
  while (!app.quit.load()) {
    DialResult r = deps.dial(app);
    if (r.err) {
      setSSH(app, nullptr, false, "reconnecting: " + r.err.text());
      deps.sleep(app, delay);
      delay = nextRetryDelay(delay);
      continue;
    }
    runConnection(app, r.link);
    delay = 1;
  }
}

}  // namespace quarvel
