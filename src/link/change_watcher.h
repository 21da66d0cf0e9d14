#pragma once
// One small thread that sleeps until the network or the clock changes under the link: address
// and route notices from the kernel, and the wall-clock jump of a resume. A burst of notices
// (an interface coming up adds an address and several routes) is reported once, after it has
// settled. While nothing changes the thread makes no system call at all.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "link/clock_change_notice.h"
#include "link/link_cue.h"
#include "link/netlink_watcher.h"
#include "state/error.h"

namespace quarvel {

struct LinkChange {
  bool network = false;  // an address or route was added or removed
  bool clock = false;    // the system resumed, or the wall clock was set
};

// Quiet time that ends a burst, and the longest a burst may hold a report back.
inline constexpr std::chrono::milliseconds kChangeSettle{150};
inline constexpr std::chrono::milliseconds kChangeMaxHold{1000};

class ChangeWatcher {
 public:
  using Callback = std::function<void(LinkChange)>;
  explicit ChangeWatcher(Callback onChange);
  ~ChangeWatcher();  // stops and joins the thread
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Opens the notices (of the calling thread's network namespace) and starts the thread.
  // The callback runs on that thread.
  Error start();

 private:
  void run();
  // Waits for more notices until the burst settles; adds them to `change`. False when asked
  // to stop.
  bool settle(LinkChange& change);
  // Polls every source once for up to timeoutMs (-1: forever); false when asked to stop.
  bool poll(int timeoutMs, LinkChange& change);

  Callback onChange_;
  NetlinkWatcher netlink_;
  ClockChangeNotice clock_;
  int stopFd_ = -1;
  std::thread thread_;
};

// A watcher that raises `cue` at every change, or none when this system gives no notices (the
// link then finds changes by its keep-alive alone).
std::unique_ptr<ChangeWatcher> watchLinkChanges(const std::shared_ptr<LinkCue>& cue);

}  // namespace quarvel
