#pragma once
// The settings every subsystem reads. Loading them is config/'s work.
#include <cstdint>
#include <string>

namespace quarvel {

// Built-in service addresses; QUARVEL_API and QUARVEL_SSH_HOST override them.
inline constexpr const char* kDefaultAPI = "https://dashboard.quarvel.dev";
inline constexpr const char* kDefaultSSHHost = "tunnel@gateway.quarvel.dev";
inline constexpr const char* kDocsURL = "https://quarvel.dev/docs";

struct Config {
  std::string api;      // control-API base URL, no trailing slash
  std::string sshHost;  // [user@]host[:port]
  std::string dir;      // configuration directory
  std::string token;    // authtoken
  // Data after which the agent renews the SSH connection's keys; 0: libssh's own limit. Only
  // tests set it, to make renewals the agent starts frequent.
  uint64_t sshRekeyBytes = 0;
};

}  // namespace quarvel
