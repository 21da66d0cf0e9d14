#include "support/bad_close.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> gBadCloses{0};
}

// Takes the place of the C library's close for the whole test binary; the next one in line
// (a sanitizer's, or the C library's) does the work.
extern "C" int close(int fd) {
  using Close = int (*)(int);
  static Close next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
  int rc = next(fd);
  if (rc != 0 && errno == EBADF) ++gBadCloses;
  return rc;
}

namespace testsupport {

int badCloses() { return gBadCloses.load(); }

}  // namespace testsupport
