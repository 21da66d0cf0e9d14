#pragma once
// Loading the settings: environment first (an empty variable counts as unset), then
// quarvel.yml in the configuration directory, then the built-in defaults.
#include <string>

#include "state/config.h"
#include "state/error.h"

namespace quarvel {

// $HOME/.quarvel, or ".quarvel" when there is no home directory.
std::string configDir();
Config loadConfig();
// Writes quarvel.yml with the token (mode 0600, the directory 0700); gives the file's path.
Result<std::string> saveToken(const std::string& token);

// Value of an environment variable, empty when unset.
std::string envOr(const char* name, const std::string& fallback = "");

}  // namespace quarvel
