#pragma once
#include <cstdint>
#include <string_view>

namespace quarvel {

struct Version {
  bool ok = false;
  int64_t major = 0, minor = 0, patch = 0;
};

Version parseVersion(std::string_view text);
// True when a parses as a version newer than b.
bool isNewer(std::string_view a, std::string_view b);

}  // namespace quarvel
