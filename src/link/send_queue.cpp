#include "link/send_queue.h"

// The kernel's own tcp_info: the C library's copy ends before the byte counters.
#include <linux/sockios.h>
#include <stddef.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace quarvel {

std::optional<SendQueue> sendQueueOf(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  int waiting = 0;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ||
      ioctl(fd, SIOCOUTQ, &waiting) != 0) {
    return std::nullopt;
  }
  return SendQueue{info.tcpi_bytes_acked, uint64_t(waiting > 0 ? waiting : 0)};
}

bool sendQueueEmpty(int fd) {
  int waiting = -1;
  return ioctl(fd, SIOCOUTQ, &waiting) == 0 && waiting == 0;
}

}  // namespace quarvel
