#pragma once
// Dialling the gateway: address, TCP connection (directly or through an HTTP proxy), host-key
// check and public-key login, then the live connection is handed to its I/O thread. A failed
// dial says which step failed, and the pause before the next one watches for what could make
// it succeed sooner.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "link/link_cue.h"
#include "link/proxy_settings.h"
#include "link/tcp_connect.h"
#include "state/error.h"
#include "state/quit.h"

namespace quarvel {

struct Config;
class IoLoop;

struct SshAddress {
  std::string user;
  std::string addr;  // host:port
};

// Login name and host:port from cfg.sshHost ("tunnel" and port 22 when not given).
SshAddress sshAddr(const Config& cfg);

struct HostPort {
  std::string host;
  int port = 0;
};
// Splits "host:port" or "[host]:port".
Error splitHostPort(const std::string& addr, HostPort& out);

// Time limit for the TCP connect (through the proxy: until its answer) and for each step of
// the SSH handshake and login.
inline constexpr long kDialTimeoutSeconds = 10;
// Bytes the gateway has not acknowledged for this long mean the path is dead: the kernel ends
// the connection (TCP_USER_TIMEOUT) and the link is dialled again.
inline constexpr std::chrono::milliseconds kUnackedLimit{10'000};

class Dialer {
 public:
  // `cue` (may be null) ends a pause early; `env` gives the proxy variables.
  Dialer(const Config& cfg, std::shared_ptr<LinkCue> cue, Getenv env = processEnvironment());

  // A live connection to the gateway with its I/O thread running, or why not in words for the
  // link line.
  Result<std::shared_ptr<IoLoop>> dial();

  // The back-off pause after a failed dial. Ends early when the agent stops, on a cue, and,
  // when the dial found the path to the gateway (or its proxy) dead, as soon as that path
  // answers again.
  void pause(int seconds, const QuitSignal& quit);

 private:
  const Config& cfg_;
  std::shared_ptr<LinkCue> cue_;
  Getenv env_;
  std::vector<TcpAddress> deadPath_;  // of the last dial
};

}  // namespace quarvel
