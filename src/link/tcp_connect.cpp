#include "link/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "state/tunnel.h"

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;
using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return int(std::clamp<int64_t>(left, 0, 60'000));
}

struct Lookup {
  std::vector<TcpAddress> addrs;
  Error err;
};

Lookup resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  Lookup r;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    r.err = Error::msg(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    return r;
  }
  AddrList list(found, &freeaddrinfo);
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TcpAddress a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.size = ai->ai_addrlen;
    r.addrs.push_back(a);
  }
  if (r.addrs.empty()) r.err = Error::msg("no address");
  return r;
}

// Non-blocking connects under way; whatever is still open at the end is closed.
class Attempts {
 public:
  Attempts() = default;
  ~Attempts() {
    for (int fd : fds_) close(fd);
  }
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;

  // Starts one; 0, or the errno when it failed at once (no route, no socket).
  int start(const TcpAddress& a) {
    int fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    claimOwnPort(fd, a.addr.ss_family);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.size) != 0 && errno != EINPROGRESS) {
      int err = errno;
      close(fd);
      return err;
    }
    fds_.push_back(fd);  // connected at once (loopback) shows up as writable in wait()
    return 0;
  }

  bool empty() const { return fds_.empty(); }

  // A port picked by bind is the socket's alone; one picked by connect is shared with
  // connections to other places, and those would keep the reset that ends a silently dead
  // connection on the gateway (sent from this port) from binding it. Without it, connect picks.
  static void claimOwnPort(int fd, sa_family_t family) {
    sockaddr_storage any{};
    any.ss_family = family;
    socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    bind(fd, reinterpret_cast<const sockaddr*>(&any), size);
  }

  struct Event {
    int fd = -1;      // an attempt that ended: connected when err is 0 (the caller owns it)
    int err = 0;      // why it failed (its socket is closed)
    bool woken = false;
    bool timedOut = false;
  };

  // Waits for the first attempt to end, one of wakeFds to be readable, or `until`.
  Event wait(Clock::time_point until, std::initializer_list<int> wakeFds) {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLOUT, 0});
    for (int fd : wakeFds) p.push_back({fd, POLLIN, 0});
    int n;
    do {
      n = poll(p.data(), p.size(), msUntil(until));
    } while (n < 0 && errno == EINTR);
    Event e;
    if (n <= 0) {
      e.timedOut = true;
      return e;
    }
    for (size_t i = fds_.size(); i < p.size(); ++i) {
      if (p[i].revents) {
        e.woken = true;
        return e;
      }
    }
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (!p[i].revents) continue;
      e.fd = fds_[i];
      fds_.erase(fds_.begin() + long(i));
      socklen_t len = sizeof e.err;
      if (getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &e.err, &len) != 0) e.err = errno;
      if (e.err != 0) {
        close(e.fd);
        e.fd = -1;
      }
      return e;
    }
    e.timedOut = true;
    return e;
  }

 private:
  std::vector<int> fds_;
};

// A refusal is the host's own answer: fresh attempts to it would only be refused again.
bool definitive(int err) { return err == ECONNREFUSED; }

}  // namespace

bool pathFailure(int err) {
  switch (err) {
    case ETIMEDOUT:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

TcpConnectResult connectTcp(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  Lookup found = resolve(host, port);
  if (!found.err.ok()) return {-1, found.err, TcpStep::resolve, {}};
  size_t n = found.addrs.size();
  Attempts attempts;
  size_t started = 0;
  int lastErr = 0;
  auto nextStart = Clock::now();
  while (Clock::now() < deadline) {
    if (started >= n && attempts.empty()) break;  // every address failed
    if (Clock::now() >= nextStart) {
      int err = attempts.start(found.addrs[started % n]);
      ++started;
      nextStart = Clock::now() + kConnectRetryEvery;
      if (err != 0) {
        lastErr = err;
        if (started < n) nextStart = Clock::now();
      }
      continue;
    }
    Attempts::Event e = attempts.wait(std::min(nextStart, deadline), {});
    if (e.fd >= 0) {
      if (fcntl(e.fd, F_SETFL, fcntl(e.fd, F_GETFL) & ~O_NONBLOCK) == 0) {
        return {e.fd, {}, TcpStep::connect, std::move(found.addrs)};
      }
      lastErr = errno;
      close(e.fd);
      break;
    }
    if (e.err != 0) {
      lastErr = e.err;
      if (started < n) {
        nextStart = Clock::now();  // the next address at once
      } else if (definitive(e.err)) {
        break;
      }
    }
  }
  if (lastErr == 0) lastErr = ETIMEDOUT;
  return {-1, Error::sys(lastErr, "dial tcp " + localTarget(host, port)), TcpStep::connect, std::move(found.addrs)};
}

PathAnswer waitForPath(const std::vector<TcpAddress>& addresses, std::chrono::milliseconds limit,
                       std::initializer_list<int> wakeFds) {
  auto deadline = Clock::now() + limit;
  Attempts attempts;
  size_t started = 0;
  auto nextStart = Clock::now();
  while (Clock::now() < deadline) {
    if (Clock::now() >= nextStart && !addresses.empty()) {
      attempts.start(addresses[started++ % addresses.size()]);
      nextStart = Clock::now() + kConnectRetryEvery;
    }
    Attempts::Event e = attempts.wait(addresses.empty() ? deadline : std::min(nextStart, deadline), wakeFds);
    if (e.woken) return PathAnswer::woken;
    if (e.fd >= 0) {
      // Left with a reset: to the gateway's SSH server a closed connection that never spoke is
      // a failed session start.
      linger hard{1, 0};
      setsockopt(e.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(e.fd);
    }
    if (e.fd >= 0 || definitive(e.err)) return PathAnswer::answered;
  }
  return PathAnswer::timedOut;
}

}  // namespace quarvel
