#pragma once
#include <string>

namespace devservice {

// The authtoken kept in `path` (mode 0600), made from random bytes when the file is missing;
// empty with a reason on failure.
std::string loadOrCreateToken(const std::string& path, std::string* why);

}  // namespace devservice
