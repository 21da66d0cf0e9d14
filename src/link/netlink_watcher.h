#pragma once
// The kernel's notices of address and route changes (an address added or removed, a route
// added): the cue that the network under the link changed, so a dead-looking link is worth
// redialling at once and a live one worth probing.
#include "state/error.h"

namespace quarvel {

class NetlinkWatcher {
 public:
  NetlinkWatcher() = default;
  ~NetlinkWatcher();
  NetlinkWatcher(const NetlinkWatcher&) = delete;
  NetlinkWatcher& operator=(const NetlinkWatcher&) = delete;

  // Subscribes to the changes of the calling thread's network namespace.
  Error open();
  int fd() const { return fd_; }
  // Reads every pending notice without blocking; true when one was an address or route
  // change, or when notices were lost because too many came at once.
  bool drain();

 private:
  int fd_ = -1;
};

}  // namespace quarvel
