/*
 * Formats a host and port as one dial target, bracketing hosts that contain colons.
 */
#include "state/tunnel.h"

namespace quarvel {

std::string localTarget(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

}  // namespace quarvel
