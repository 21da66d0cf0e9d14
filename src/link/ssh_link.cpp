#include "link/ssh_link.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "link/io_loop.h"
#include "link/stale_connection.h"

namespace quarvel {

namespace {
// The teardown is local work only (closing sockets and channels), so this is generous.
constexpr std::chrono::seconds kLinkTeardownLimit{2};
// Longest wait for the gateway to drop a dead connection after it was told.
constexpr std::chrono::milliseconds kStaleResetWait{1000};

enum class Wake { tick, cue, ended };

// Waits a keep-alive period, or less when a cue comes or the link ends.
Wake waitTick(const IoLoop& link, const LinkDeps& deps) {
  pollfd fds[2] = {{link.endedFd(), POLLIN, 0}, {deps.cue ? deps.cue->fd() : -1, POLLIN, 0}};
  int n;
  do {
    n = poll(fds, 2, int(deps.keepalivePeriod.count()));
  } while (n < 0 && errno == EINTR);
  if (n > 0 && fds[0].revents) return Wake::ended;
  if (n > 0 && fds[1].revents) return Wake::cue;
  return Wake::tick;
}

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

void keepalive(const std::shared_ptr<IoLoop>& link, const LinkDeps& deps) {
  SleepDetector suspend(deps.clocks);
  for (;;) {
    Wake wake = waitTick(*link, deps);
    if (wake == Wake::ended) return;
    bool cued = wake == Wake::cue && deps.cue->take();
    if (cued && link->localAddressGone()) {
      link->abandon();
      return;
    }
    bool woke = suspend.suspendedSinceLastCheck() > 0;
    if (!link->keepalive(cued || woke ? kProbeReplyLimit : kKeepaliveReplyLimit).ok()) {
      link->abandon();
      return;
    }
  }
}

namespace {

// Sets the link's state, and tells deps.changed when it differs from what it told last: a
// gateway that stays unreachable is one change, not one per dial.
class Publisher {
 public:
  Publisher(LinkStatus& status, const LinkDeps& deps) : status_(status), deps_(deps) {}

  void operator()(std::shared_ptr<SshClient> client, bool up, const std::string& note) EXCLUDES(status_.mu) {
    setSSH(status_, std::move(client), up, note);
    if (!deps_.changed || (told_ && up == up_ && note == note_)) return;
    told_ = true;
    up_ = up;
    note_ = note;
    deps_.changed(up, note);
  }

 private:
  LinkStatus& status_;
  const LinkDeps& deps_;
  bool told_ = false;
  bool up_ = false;
  std::string note_;
};
// A connection that died silently may still hold its remote ports on the gateway: now that a
// new one reached the gateway, the path works, so tell it, and give it a few round trips to
// let go before the listeners are asked for again.
void releaseStale(const std::optional<TcpEnds>& stale, const IoLoop& fresh) {
  if (!stale || !resetAbandoned(*stale).ok()) return;
  auto wait = std::min<std::chrono::microseconds>(3 * fresh.roundTrip() + std::chrono::milliseconds(50),
                                                  kStaleResetWait);
  std::this_thread::sleep_for(wait);
}

// Runs one live connection until it ends, with its keep-alive task and what the caller serves
// beside it.
void runConnection(Publisher& publish, const std::shared_ptr<IoLoop>& link, const LinkDeps& deps) {
  publish(link, true, "");
  std::thread maintainer([&deps, link] { deps.serve(link); });
  std::thread keeper([&deps, link] { keepalive(link, deps); });
  while (!link->waitEnded(std::chrono::hours(1))) {
  }
  publish(nullptr, false, "reconnecting");
  deps.dropped();
  // Both notice the end at once (they wait on it), so this does not hold up the redial.
  maintainer.join();
  keeper.join();
}

}  // namespace

void connectSSH(LinkStatus& status, const QuitSignal& quit, const LinkDeps& deps) {
  Publisher publish(status, deps);
  int delay = 1;
  std::optional<TcpEnds> stale;
  while (!quit.isSet()) {
    Result<std::shared_ptr<IoLoop>> link = deps.dial();
    if (!link.ok()) {
      publish(nullptr, false, "reconnecting: " + link.error().text());
      deps.sleep(delay);
      delay = nextRetryDelay(delay);
      continue;
    }
    if (quit.isSet()) {
      // The stop came while dialling and found no connection to close: this one is not used.
      link.value()->close();
      link.value()->waitEnded(kLinkTeardownLimit);
      return;
    }
    releaseStale(stale, *link.value());
    runConnection(publish, link.value(), deps);
    stale = link.value()->deadEnds();
    delay = 1;
  }
}

}  // namespace quarvel
