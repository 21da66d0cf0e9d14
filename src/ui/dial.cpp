#include "ui/dial.h"

#include <poll.h>

#include <memory>
#include <thread>

#include "state/mutex.h"
#include "state/text.h"
#include "tunnel/local_dial.h"

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;

// A lookup the caller may give up on; the thread then finishes on its own.
struct Lookup {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Addresses result GUARDED_BY(mu);
};

// Name resolution can block for seconds on a slow resolver, so names are looked up on a
// thread of their own and the caller waits only until the deadline.
// The addresses found by then; none on failure or time-out.
Addresses resolveBefore(const std::string& host, int port, Clock::time_point deadline) {
  Addresses numeric;
  if (resolveNumeric(host, port, numeric)) return numeric;
  auto lk = std::make_shared<Lookup>();
  std::thread([lk, host, port] {
    Result<Addresses> res = resolveHost(host, port);
    MutexLock g(lk->mu);
    if (res.ok()) lk->result = std::move(res).value();
    lk->done = true;
    lk->cv.notifyAll();
  }).detach();
  MutexLock g(lk->mu);
  while (!lk->done) {
    if (!lk->cv.waitUntil(lk->mu, deadline)) break;
  }
  if (!lk->done) return {};
  return std::move(lk->result);
}

}  // namespace

bool canConnect(const std::string& target, Nanos limit) {
  auto deadline = Clock::now() + std::chrono::nanoseconds(limit);
  size_t colon = target.rfind(':');
  long long port = 0;
  if (colon == std::string::npos || !parseInt64(target.substr(colon + 1), port) || port < 1 || port > 65535) {
    return false;
  }
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  LocalDial dial(resolveBefore(host, int(port), deadline), deadline);
  while (dial.state() == LocalDial::State::Connecting) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(dial.attemptDeadline() - Clock::now()).count();
    pollfd p{dial.fd(), POLLOUT, 0};
    poll(&p, 1, int(std::max<long long>(left, 0)));
    dial.advance(Clock::now());
  }
  return dial.state() == LocalDial::State::Connected;
}

}  // namespace quarvel
