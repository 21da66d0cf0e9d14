#pragma once
// Release assets served under /downloads/agent/ from one directory.
#include <optional>
#include <string>

namespace devservice {

// A plain file name: letters, digits, ".", "_", "-", not starting with "." (so never ".."
// and never a path).
bool isReleaseFileName(const std::string& name);

// The content of a regular file directly inside dir; nullopt for any other name or file.
std::optional<std::string> readReleaseFile(const std::string& dir, const std::string& name);

}  // namespace devservice
