#pragma once
// Opens a TCP connection to host:port through an HTTP proxy with CONNECT, so the SSH link can
// leave a network whose only way out is the proxy.
#include <chrono>
#include <string>

#include "link/proxy_settings.h"
#include "link/tcp_connect.h"
#include "state/error.h"

namespace quarvel {

enum class ProxyFailure {
  none,
  unreachable,         // the proxy itself could not be reached
  authRequired,        // it wants credentials and the proxy URL has none
  credentialsRefused,  // it refused the user name and password given
  refused,             // it answered the CONNECT with another failure status
  noAnswer,            // it closed, sent no HTTP answer, or did not answer in time
};

struct ProxyConnectResult {
  int fd = -1;  // connected to host:port through the proxy, blocking, close-on-exec
  Error err;    // plain words naming the cause; never the proxy's password
  ProxyFailure failure = ProxyFailure::none;
  // When the proxy was unreachable because the path to it failed: its addresses, to watch for
  // the path's return.
  std::vector<TcpAddress> deadPath;
};

// Everything (reaching the proxy, CONNECT and its answer) within `limit`. Not a byte after the
// proxy's answer head is read: what follows belongs to the tunnelled protocol.
ProxyConnectResult connectThroughProxy(const ProxyUrl& proxy, const std::string& host, int port,
                                       std::chrono::milliseconds limit);

}  // namespace quarvel
