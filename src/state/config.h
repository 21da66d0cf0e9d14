#pragma once
// The settings every subsystem reads. Loading them is config/'s work.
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
};

}  // namespace quarvel
