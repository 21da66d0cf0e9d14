#include "link/epoll_set.h"

#include <unistd.h>

#include <cerrno>

namespace quarvel {

EpollSet::EpollSet() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {}

EpollSet::~EpollSet() {
  if (epfd_ >= 0) ::close(epfd_);
}

void EpollSet::sync(Watch& w, int fd, uint32_t events, void* owner) {
  if (fd < 0 || events == 0) {
    forget(w);
    return;
  }
  if (w.fd == fd && w.events == events) return;
  if (w.fd != fd) forget(w);
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = owner;
  int op = w.fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int r = epoll_ctl(epfd_, op, fd, &ev);
  // A descriptor closed and reopened under the same number without forget() lost its
  // registration: add it afresh rather than stall.
  if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) r = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  w = r == 0 ? Watch{fd, events} : Watch{};
}

void EpollSet::forget(Watch& w) {
  if (w.fd >= 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd, nullptr);
  w = {};
}

int EpollSet::wait(epoll_event* out, int max, int timeoutMs) {
  int n = epoll_wait(epfd_, out, max, timeoutMs);
  return n < 0 ? 0 : n;
}

}  // namespace quarvel
