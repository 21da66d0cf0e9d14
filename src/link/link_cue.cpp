#include "link/link_cue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quarvel {

LinkCue::LinkCue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LinkCue::~LinkCue() {
  if (fd_ >= 0) close(fd_);
}

void LinkCue::raise() {
  uint64_t one = 1;
  if (write(fd_, &one, sizeof one) < 0) {
    // Only a full counter fails, and then a cue is waiting anyway.
  }
}

bool LinkCue::take() {
  uint64_t n = 0;
  return read(fd_, &n, sizeof n) == ssize_t(sizeof n) && n > 0;
}

}  // namespace quarvel
