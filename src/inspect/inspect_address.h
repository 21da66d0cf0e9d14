#pragma once
// Where the inspector listens, from the value of QUARVEL_INSPECT.
#include <string>

#include "state/error.h"

namespace quarvel {

struct InspectAddress {
  std::string host;  // without brackets
  int firstPort = 0;  // 0: any free port
  int lastPort = 0;   // ports are tried in order up to this one
};

inline constexpr int kInspectDefaultPort = 4040;
inline constexpr int kInspectLastDefaultPort = 4049;

// "1" gives 127.0.0.1, ports 4040 to 4049; "host:port" or "[v6]:port" that one port.
Result<InspectAddress> parseInspectAddress(const std::string& value);

}  // namespace quarvel
