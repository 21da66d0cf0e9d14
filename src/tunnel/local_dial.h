#pragma once
// Dialling the local service without blocking the I/O thread: names are resolved off that
// thread, then every address is tried in turn with a non-blocking connect, all within one time
// limit.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "state/clock.h"
#include "state/error.h"

namespace quarvel {

struct SockAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

using Addresses = std::vector<SockAddr>;

// A numeric address without asking the resolver; false for names.
bool resolveNumeric(const std::string& host, int port, Addresses& out);
// Every TCP address of host:port in the resolver's order (blocking).
Result<Addresses> resolveHost(const std::string& host, int port);

// A connect in progress over a list of addresses. Each address gets an equal share of the time
// that is left, so one silent address cannot use up the whole limit.
class LocalDial {
 public:
  enum class State { Connecting, Connected, Failed };

  LocalDial(Addresses addrs, SteadyTime deadline);
  ~LocalDial();
  LocalDial(const LocalDial&) = delete;
  LocalDial& operator=(const LocalDial&) = delete;

  State state() const { return state_; }
  int fd() const { return fd_; }
  // The socket's connect finished (writable or error) or time passed: moves on.
  void advance(SteadyTime now);
  // When the current attempt gives up.
  SteadyTime attemptDeadline() const { return attemptDeadline_; }
  // Hands over the connected socket; the dial no longer owns it.
  int release();
  const Error& err() const { return err_; }

 private:
  void startNext(SteadyTime now);
  void closeFd();

  Addresses addrs_;
  size_t next_ = 0;
  SteadyTime deadline_;
  SteadyTime attemptDeadline_;
  int fd_ = -1;
  State state_ = State::Connecting;
  Error err_;
};

}  // namespace quarvel
