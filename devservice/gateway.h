#pragma once
// A real OpenSSH sshd on 127.0.0.1 (and optionally one more address) acting as the service's
// SSH gateway: its own host key, config and authorized_keys file, started and stopped by PID.
#include <string>

#include "state/error.h"

namespace devservice {

struct GatewayOptions {
  std::string dir;                 // working directory for host key, config, pid and log files
  std::string authorizedKeysPath;  // keys allowed to log in (the control API appends to it)
  int port = 0;                    // 0: pick a free ephemeral port
  std::string logLevel;            // sshd LogLevel; empty: VERBOSE
  // Where agents reach the gateway: sshd listens here too and sshHost() names it. Empty or
  // 127.0.0.1: loopback only.
  std::string address;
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
