#include "update/version.h"

namespace quarvel {

Version parseVersion(std::string_view) { return {}; }
bool isNewer(std::string_view, std::string_view) { return false; }

}  // namespace quarvel
