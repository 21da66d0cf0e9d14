#pragma once
#include <string>

#include "state/error.h"

namespace devservice {

// The authtoken kept in `path` (mode 0600), made from random bytes when the file is missing.
quarvel::Result<std::string> loadOrCreateToken(const std::string& path);

}  // namespace devservice
