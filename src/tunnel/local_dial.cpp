/*
 * Turns a host and port into socket addresses, numeric ones without the resolver, and tries them
 * one after another with non-blocking connects. The constructor opens the first attempt. The
 * caller waits for fd() to become writable, calls advance() when it does or when attemptDeadline()
 * passes, and stops once state() leaves Connecting. release() then takes the socket; otherwise the
 * destructor closes it.
 */
#include "tunnel/local_dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarvel {

bool resolveNumeric(const std::string& host, int port, Addresses& out) {
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof *v6;
  } else {
    return false;
  }
  // out then holds exactly this one address, replacing whatever it held.
  out = {a};
  return true;
}

Result<Addresses> resolveHost(const std::string& host, int port) {
  Addresses addrs;
  if (resolveNumeric(host, port, addrs)) return addrs;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Error::msg("lookup " + host + ": " + gai_strerror(rc));
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SockAddr a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    addrs.push_back(a);
  }
  freeaddrinfo(list);
  return addrs;
}

LocalDial::LocalDial(Addresses addrs, SteadyTime deadline)
    : addrs_(std::move(addrs)), deadline_(deadline) {
  // An empty list fails at once with no socket, so fd() stays -1.
  if (addrs_.empty()) {
    state_ = State::Failed;
    err_ = Error::msg("no addresses");
    return;
  }
  startNext(std::chrono::steady_clock::now());
}

LocalDial::~LocalDial() { closeFd(); }

void LocalDial::closeFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int LocalDial::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void LocalDial::startNext(SteadyTime now) {
  while (next_ < addrs_.size()) {
    if (now >= deadline_) break;
    const SockAddr& a = addrs_[next_];
    size_t left = addrs_.size() - next_;
    ++next_;
    // Splits the time left evenly among the addresses not yet tried: with 3 addresses and 6 s left
    // the first gets 2 s; if it fails after 1 s, the second gets 5 s / 2 = 2.5 s.
    attemptDeadline_ = now + (deadline_ - now) / left;
    fd_ = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0) {
      err_ = Error::sys(errno, "socket");
      // fd_ stays -1 and the next address is tried.
      continue;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) {
      state_ = State::Connected;
      return;
    }
    // The connect goes on in the background and advance() finishes it.
    if (errno == EINPROGRESS) return;
    err_ = Error::sys(errno, "dial");
    closeFd();
  }
  // Reached when the addresses or the overall time run out; the last attempt's error is kept, else
  // this timeout is reported.
  if (err_.ok()) err_ = Error::msg("dial: i/o timeout");
  state_ = State::Failed;
}

void LocalDial::advance(SteadyTime now) {
  if (state_ != State::Connecting) return;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // SO_ERROR being 0 does not show that the connect finished; getpeername succeeding does.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
      state_ = State::Connected;
      return;
    }
    if (now < attemptDeadline_) return;  // still connecting
    // The attempt's share of time is spent, so it counts as timed out.
    soerr = ETIMEDOUT;
  }
  err_ = Error::sys(soerr, "dial");
  closeFd();
  // The failed socket is closed first, so the next attempt may get the same descriptor number.
  startNext(now);
}

}  // namespace quarvel
