/*
 * Wraps the IPv4 TCP calls the measuring tools need: parsing "host:port", dialling with a bounded
 * connect wait, listening, receiving with a time limit, and sending a whole buffer. Failures come
 * back as -1 or false, and fail writes the failing step plus strerror(errno) into the optional
 * reason string. Addresses must be numeric IPv4, because toSockaddr only uses inet_pton and does
 * no name lookup.
 */
#include "probe_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linklab {
namespace {

// Reads errno, so callers set it or leave the failing call's value in place before calling; the
// result is always -1.
int fail(std::string* why, const std::string& what) {
  if (why) *why = what + ": " + std::strerror(errno);
  return -1;
}

bool toSockaddr(const HostPort& hp, sockaddr_in* a) {
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(hp.port));
  return inet_pton(AF_INET, hp.host.c_str(), &a->sin_addr) == 1;
}

}  // namespace

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool parseHostPort(const std::string& text, HostPort* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string port = text.substr(colon + 1);
  // At most five digits keeps stoi from overflowing, and values from 65536 to 99999 are refused
  // below.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  // out is filled before the final checks, so it may hold a rejected host and port when false is
  // returned.
  out->host = text.substr(0, colon);
  out->port = std::stoi(port);
  sockaddr_in a;
  return out->port < 65536 && toSockaddr(*out, &a);
}

int dialTcp(const HostPort& to, int timeoutMs, std::string* why) {
  sockaddr_in a;
  if (!toSockaddr(to, &a)) {
    errno = EINVAL;
    return fail(why, to.host);
  }
  // Non-blocking so connect returns at once with EINPROGRESS, and the wait below can be bounded by
  // timeoutMs.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(why, "socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    fail(why, "connect");
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0, ready;
  socklen_t len = sizeof err;
  while ((ready = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  // A poll result of 0 is the time running out, reported as ETIMEDOUT; otherwise SO_ERROR holds
  // the outcome of the pending connect.
  if (ready != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    errno = err != 0 ? err : ETIMEDOUT;
    fail(why, "connect");
    close(fd);
    return -1;
  }
  // Back to blocking once connected, so later sends and receives behave as plain blocking calls.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int listenTcp(const HostPort& at, std::string* why) {
  sockaddr_in a;
  if (!toSockaddr(at, &a)) {
    errno = EINVAL;
    return fail(why, at.host);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(why, "socket");
  int one = 1;
  // Lets a restarted server bind the port again while earlier connections still sit in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    fail(why, "listen on " + at.host + ":" + std::to_string(at.port));
    close(fd);
    return -1;
  }
  return fd;
}

long recvWithin(int fd, char* buf, size_t cap, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  // Distinguishes a timeout from a real error for callers; a socket that turns readable can still
  // give 0 from recv at the end of the stream.
  if (r == 0) errno = ETIMEDOUT;
  if (r <= 0) return -1;
  ssize_t n;
  while ((n = recv(fd, buf, cap, 0)) < 0 && errno == EINTR) {
  }
  return n;
}

bool sendAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL makes a closed peer produce EPIPE instead of a SIGPIPE that would end the
    // process.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace linklab
