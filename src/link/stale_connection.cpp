#include "link/stale_connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel {

bool tcpEndsOf(int fd, TcpEnds& out) {
  socklen_t localSize = sizeof out.local;
  socklen_t remoteSize = sizeof out.remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&out.local), &localSize) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&out.remote), &remoteSize) != 0) {
    return false;
  }
  int family = out.local.ss_family;
  if ((family != AF_INET && family != AF_INET6) || localSize != remoteSize) return false;
  out.size = localSize;
  return true;
}

bool isLocalAddress(const sockaddr_storage& addr) {
  sockaddr_storage probe = addr;
  socklen_t size;
  if (probe.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(probe).sin_port = 0;
    size = sizeof(sockaddr_in);
  } else if (probe.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(probe).sin6_port = 0;
    size = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  int fd = socket(probe.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: assume it is
  bool local = bind(fd, reinterpret_cast<const sockaddr*>(&probe), size) == 0 || errno != EADDRNOTAVAIL;
  close(fd);
  return local;
}

Error resetAbandoned(const TcpEnds& ends) {
  int fd = socket(ends.local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::sys(errno, "socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  Error err;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&ends.local), ends.size) != 0) {
    err = Error::sys(errno, "bind the dead connection's address");
  } else if (connect(fd, reinterpret_cast<const sockaddr*>(&ends.remote), ends.size) != 0 && errno != EINPROGRESS) {
    err = Error::sys(errno, "connect from the dead connection's address");
  }
  // Closed while its SYN is out: nothing here answers the gateway but the kernel's reset. On a
  // short path the handshake may already be done: then the reset goes out from here.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
  return err;
}

}  // namespace quarvel
