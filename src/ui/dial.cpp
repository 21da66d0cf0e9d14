#include "ui/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;
using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// A lookup that the caller may give up on; the resolver thread then frees its own result.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  addrinfo* res = nullptr;
};

addrinfo hintsFor(int extraFlags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | extraFlags;
  return hints;
}

// getaddrinfo can block for seconds on a slow resolver, so names go to a thread of their own
// and the caller waits only until the deadline.
AddrList resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  // An empty host means this machine, as for a listener's own address.
  const char* node = host.empty() ? nullptr : host.c_str();
  addrinfo hints = hintsFor(AI_NUMERICHOST);
  addrinfo* res = nullptr;
  if (getaddrinfo(node, port.c_str(), &hints, &res) == 0) return AddrList(res, freeaddrinfo);

  auto lk = std::make_shared<Lookup>();
  std::thread([lk, host, port] {
    addrinfo hints = hintsFor(0);
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) res = nullptr;
    std::lock_guard<std::mutex> g(lk->mu);
    if (lk->abandoned) {
      if (res) freeaddrinfo(res);
      return;
    }
    lk->res = res;
    lk->done = true;
    lk->cv.notify_one();
  }).detach();

  std::unique_lock<std::mutex> g(lk->mu);
  if (!lk->cv.wait_until(g, deadline, [&] { return lk->done; })) {
    lk->abandoned = true;
    return AddrList(nullptr, freeaddrinfo);
  }
  return AddrList(lk->res, freeaddrinfo);
}

bool connectBefore(const addrinfo* ai, Clock::time_point deadline) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      int n = poll(&p, 1, int(left));
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

bool canConnect(const std::string& target, Nanos limit) {
  auto deadline = Clock::now() + std::chrono::nanoseconds(limit);
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = target.substr(0, colon);
  std::string port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  AddrList addrs = resolve(host, port, deadline);
  for (const addrinfo* ai = addrs.get(); ai; ai = ai->ai_next) {
    if (Clock::now() >= deadline) return false;
    if (connectBefore(ai, deadline)) return true;
  }
  return false;
}

}  // namespace quarvel
