#include "link/ssh_link.h"

#include <thread>

#include "link/io_loop.h"

namespace quarvel {

namespace {
// The teardown is local work only (closing sockets and channels), so this is generous.
constexpr std::chrono::seconds kLinkTeardownLimit{2};
}  // namespace

int nextRetryDelay(int seconds) { return seconds < 10 ? seconds * 2 : seconds; }

void setSSH(LinkStatus& status, std::shared_ptr<SshClient> client, bool up, const std::string& note) {
  MutexLock lock(status.mu);
  status.ssh = std::move(client);
  status.sshUp = up;
  status.sshNote = note;
}

void closeSSH(LinkStatus& status) {
  std::shared_ptr<SshClient> ssh;
  {
    MutexLock lock(status.mu);
    ssh = status.ssh;
    if (ssh) ssh->close();
  }
  if (ssh) ssh->waitEnded(kLinkTeardownLimit);
}

void keepalive(const std::shared_ptr<IoLoop>& link) {
  while (!link->waitEnded(kKeepalivePeriod)) {
    if (!link->keepalive(kKeepaliveReplyLimit).ok()) {
      link->close();
      return;
    }
  }
}

namespace {

// Runs one live connection until it ends, with its keep-alive task and what the caller serves
// beside it.
void runConnection(LinkStatus& status, const std::shared_ptr<IoLoop>& link, const LinkDeps& deps) {
  setSSH(status, link, true, "");
  std::thread maintainer([&deps, link] { deps.serve(link); });
  std::thread keeper([link] { keepalive(link); });
  while (!link->waitEnded(std::chrono::hours(1))) {
  }
  setSSH(status, nullptr, false, "reconnecting");
  deps.dropped();
  // Both notice the end at once (they wait on it), so this does not hold up the redial.
  maintainer.join();
  keeper.join();
}

}  // namespace

void connectSSH(LinkStatus& status, const QuitSignal& quit, const LinkDeps& deps) {
  int delay = 1;
  while (!quit.isSet()) {
    Result<std::shared_ptr<IoLoop>> link = deps.dial();
    if (!link.ok()) {
      setSSH(status, nullptr, false, "reconnecting: " + link.error().text());
      deps.sleep(delay);
      delay = nextRetryDelay(delay);
      continue;
    }
    runConnection(status, link.value(), deps);
    delay = 1;
  }
}

}  // namespace quarvel
