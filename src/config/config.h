#pragma once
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

// $HOME/.quarvel, or ".quarvel" when there is no home directory.
std::string configDir();
// Environment first (empty counts as unset), then quarvel.yml, then the defaults.
Config loadConfig();
// Returns only when the token is set; otherwise prints guidance and exits with status 1.
void requireToken(const Config& cfg);

// Value of an environment variable, empty when unset.
std::string envOr(const char* name, const std::string& fallback = "");

}  // namespace quarvel
