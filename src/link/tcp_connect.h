#pragma once
// A TCP connection with a time limit, made by the agent itself rather than by the SSH library,
// so a failure names its step (name lookup or connect) and the socket can be tuned or handed
// on (through a proxy, or to the SSH library).
#include <chrono>
#include <string>

#include "state/error.h"

namespace quarvel {

enum class TcpStep { resolve, connect };

struct TcpConnectResult {
  int fd = -1;  // connected, blocking, close-on-exec; the caller owns it
  // For a lookup, the resolver's words; for a connect, the errno of the last attempt is kept
  // (ETIMEDOUT when the limit ran out).
  Error err;
  TcpStep failedAt = TcpStep::connect;
};

// Resolves host and tries its addresses in order until one connects or `limit` has passed.
TcpConnectResult connectTcp(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace quarvel
