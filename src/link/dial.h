#pragma once
// Dialling the gateway: address, login, host-key check and public-key login, then the live
// connection is handed to its I/O thread.
#include <memory>
#include <string>

#include "state/error.h"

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

// Time limit for the TCP connect and for each step of the SSH handshake and login.
inline constexpr long kDialTimeoutSeconds = 10;

// A live connection to the gateway with its I/O thread running.
Result<std::shared_ptr<IoLoop>> dialSSH(const Config& cfg);

}  // namespace quarvel
