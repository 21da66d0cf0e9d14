#pragma once
#include <string>
#include <string_view>

namespace quarvel {

// The request target as the log keeps it: path and query (an absolute-form target reduced to
// them, "/" for an empty path), with every byte that is not printable ASCII percent-encoded so
// nothing raw from the network reaches a terminal. False when the target does not parse.
bool requestURI(std::string_view target, bool isConnect, std::string& out);

}  // namespace quarvel
