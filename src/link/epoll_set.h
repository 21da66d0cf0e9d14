#pragma once
// The I/O thread's readiness set. Interest is synced per descriptor only when it changes, so a
// wake-up costs the ready descriptors, not all of them.
#include <sys/epoll.h>

#include <cstdint>

namespace quarvel {

class EpollSet {
 public:
  // What one owner has registered. The owner forgets it before closing or replacing the
  // descriptor: a new socket may get the same number, and the kernel drops a closed one's
  // registration by itself.
  struct Watch {
    int fd = -1;
    uint32_t events = 0;
  };

  EpollSet();
  ~EpollSet();
  EpollSet(const EpollSet&) = delete;
  EpollSet& operator=(const EpollSet&) = delete;

  bool ok() const { return epfd_ >= 0; }
  // Makes the registration match (fd, events); no events or no descriptor means unregistered,
  // since hang-ups would be reported even for an empty interest set.
  void sync(Watch& w, int fd, uint32_t events, void* owner);
  void forget(Watch& w);
  // epoll_wait; the count of events, 0 on time-out or interruption.
  int wait(epoll_event* out, int max, int timeoutMs);

 private:
  int epfd_;
};

}  // namespace quarvel
