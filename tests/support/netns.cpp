#include "support/netns.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace testsupport {

bool inNewNetns(const std::function<void()>& body, std::string* why) {
  bool ok = false;
  std::thread t([&] {
    // Only this thread moves; the namespace ends with it and with every socket made in it.
    if (unshare(CLONE_NEWNET) != 0) {
      if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    ok = true;
    body();
  });
  t.join();
  return ok;
}

}  // namespace testsupport
