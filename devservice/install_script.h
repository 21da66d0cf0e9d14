#pragma once
// The agent's install script as the service serves it at /install.sh.
#include <optional>
#include <string>

namespace devservice {

// The script with apiUrl written in as its release address; nullopt when apiUrl is not an
// http(s) URL that can stand inside single quotes in a shell script.
std::optional<std::string> installScript(const std::string& apiUrl);

}  // namespace devservice
