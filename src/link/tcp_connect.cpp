#include "link/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "state/tunnel.h"

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;
using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Connects one address before the deadline; returns the fd, or -1 with errno set.
int connectOne(const addrinfo& ai, Clock::time_point deadline) {
  int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return -1;
  int rc = connect(fd, ai.ai_addr, ai.ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, remainingMs(deadline));
    } while (n < 0 && errno == EINTR);
    socklen_t len = sizeof err;
    if (n == 0) {
      err = ETIMEDOUT;
    } else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
      err = errno;
    }
  }
  if (err == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) err = errno;
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

TcpConnectResult connectTcp(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    TcpConnectResult r;
    r.failedAt = TcpStep::resolve;
    r.err = Error::msg(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return r;
  }
  AddrList list(found, &freeaddrinfo);
  int lastErr = ETIMEDOUT;
  for (const addrinfo* ai = list.get(); ai && remainingMs(deadline) > 0; ai = ai->ai_next) {
    int fd = connectOne(*ai, deadline);
    if (fd >= 0) return {fd, {}, TcpStep::connect};
    lastErr = errno;
  }
  return {-1, Error::sys(lastErr, "dial tcp " + localTarget(host, port)), TcpStep::connect};
}

}  // namespace quarvel
