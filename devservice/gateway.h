#pragma once
// A real OpenSSH sshd on 127.0.0.1 (and optionally one more address) acting as the service's
// SSH gateway: its own host key, config and authorized_keys file, started and stopped by PID.
#include <string>

#include "state/error.h"

namespace devservice {

// sshd asks a silent client for a sign of life and drops it after this many unanswered asks.
// It asks only when its own wait has run out, and compares whole seconds, so the asks come
// every 2 s with an interval of 1 s and a dead client goes after about 5 s. A remote port that
// keeps getting connections keeps sshd's wait short: then it never asks.
inline constexpr int kClientAliveInterval = 1;
inline constexpr int kClientAliveCountMax = 2;

struct GatewayOptions {
  std::string dir;                 // working directory for host key, config, pid and log files
  std::string authorizedKeysPath;  // keys allowed to log in (the control API appends to it)
  int port = 0;                    // 0: pick a free ephemeral port
  std::string logLevel;            // sshd LogLevel; empty: VERBOSE
  // Where agents reach the gateway: sshd listens here too and sshHost() names it. Empty or
  // 127.0.0.1: loopback only.
  std::string address;
  // sshd RekeyLimit (data and time, as sshd_config spells it); empty: sshd's default.
  std::string rekeyLimit;
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions opts);
  ~Gateway();  // stops sshd
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts sshd and waits until it accepts connections.
  quarvel::Error start();
  void stop();
  // Stops and starts again on the same port with the same host key.
  quarvel::Error restart();
  // Replaces the host key (a changed gateway key); takes effect at the next start.
  void regenerateHostKey();

  int port() const;
  // "<current user>@<address>:<port>", the value for QUARVEL_SSH_HOST.
  std::string sshHost() const;
  std::string hostKeyPath() const;
  const std::string& authorizedKeysPath() const;
  // sshd's own log (its standard error), for debugging a failed test.
  std::string logPath() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace devservice
