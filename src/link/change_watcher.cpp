/*
 * Runs one thread that blocks in poll(2) on a stop eventfd, the netlink notices and the clock-jump
 * timer. start() opens all three before the thread begins. A first notice wakes run(), settle()
 * folds the rest of the burst into it, and the callback gets the merged flags on that thread.
 */
#include "link/change_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quarvel {

namespace {
using Clock = std::chrono::steady_clock;
}

ChangeWatcher::ChangeWatcher(Callback onChange) : onChange_(std::move(onChange)) {}

ChangeWatcher::~ChangeWatcher() {
  if (thread_.joinable()) {
    // Writing the eventfd makes the stop slot readable, so poll() returns false and run() ends
    // before the join; without it join() would wait for the next notice.
    uint64_t one = 1;
    ssize_t n = write(stopFd_, &one, sizeof one);
    (void)n;
    thread_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
}

Error ChangeWatcher::start() {
  if (Error e = netlink_.open(); !e.ok()) return e;
  if (Error e = clock_.open(); !e.ok()) return e;
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return Error::sys(errno, "eventfd");
  thread_ = std::thread([this] { run(); });
  return {};
}

bool ChangeWatcher::poll(int timeoutMs, LinkChange& change) {
  pollfd fds[3] = {{stopFd_, POLLIN, 0}, {netlink_.fd(), POLLIN, 0}, {clock_.fd(), POLLIN, 0}};
  int n = ::poll(fds, 3, timeoutMs);
  if (n < 0) return errno == EINTR;
  if (fds[0].revents) return false;
  if (fds[1].revents && netlink_.drain()) change.network = true;
  if (fds[2].revents && clock_.drain()) change.clock = true;
  return true;
}

bool ChangeWatcher::settle(LinkChange& change) {
  auto hold = Clock::now() + kChangeMaxHold;
  for (;;) {
    // A burst with a notice every 100 ms is never quiet for 150 ms, so each round waits for the
    // next notice; once 1000 ms have passed since it began, quietUntil equals hold, waitMs drops
    // to 0 and the burst is reported.
    auto quietUntil = std::min(Clock::now() + kChangeSettle, hold);
    int waitMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - Clock::now()).count());
    if (waitMs <= 0) return true;
    LinkChange more;
    if (!poll(waitMs, more)) return false;
    if (!more.network && !more.clock) return true;  // quiet for the whole settle time
    change.network |= more.network;
    change.clock |= more.clock;
  }
}

std::unique_ptr<ChangeWatcher> watchLinkChanges(const std::shared_ptr<LinkCue>& cue) {
  // Which kinds changed is dropped: any change only raises the cue.
  auto watcher = std::make_unique<ChangeWatcher>([cue](LinkChange) { cue->raise(); });
  if (!watcher->start().ok()) return nullptr;
  return watcher;
}

void ChangeWatcher::run() {
  for (;;) {
    LinkChange change;
    if (!poll(-1, change)) return;
    if (!change.network && !change.clock) continue;
    if (!settle(change)) return;
    onChange_(change);
  }
}

}  // namespace quarvel
