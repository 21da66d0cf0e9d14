#pragma once
// A TCP connection with a time limit, made by the agent itself rather than by the SSH library,
// so a failure names its step (name lookup or connect) and the socket can be tuned or handed
// on (through a proxy, or to the SSH library).
//
// A path that drops packets silently gets a fresh attempt every second beside the ones still
// waiting: the kernel repeats an unanswered SYN only after 1, 3, 7 ... s, so one attempt alone
// would leave a path that came back unused for seconds.
#include <sys/socket.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "state/error.h"

namespace quarvel {

enum class TcpStep { resolve, connect };

struct TcpAddress {
  sockaddr_storage addr{};
  socklen_t size = 0;
};

struct TcpConnectResult {
  int fd = -1;  // connected, blocking, close-on-exec; the caller owns it
  // For a lookup, the resolver's words; for a connect, the errno of the last attempt is kept
  // (ETIMEDOUT when the limit ran out).
  Error err;
  TcpStep failedAt = TcpStep::connect;
  std::vector<TcpAddress> addresses;  // what the name resolved to
};

// No answer at all, or no way there: the path is what failed, not the host.
bool pathFailure(int err);

// How often a silent path gets a fresh attempt.
inline constexpr std::chrono::milliseconds kConnectRetryEvery{1000};

// Resolves host and connects to one of its addresses (taken in turn) before `limit` has passed.
TcpConnectResult connectTcp(const std::string& host, int port, std::chrono::milliseconds limit);

enum class PathAnswer { answered, woken, timedOut };

// Waits until one of the addresses answers a TCP connect (accepts or refuses it: either way the
// path to it works), one of `wakeFds` becomes readable (it is not read), or `limit` passes.
// Probes with fresh attempts as connectTcp does and closes them all. For a wait that should end
// as soon as a dead path comes back.
PathAnswer waitForPath(const std::vector<TcpAddress>& addresses, std::chrono::milliseconds limit,
                       std::initializer_list<int> wakeFds);

}  // namespace quarvel
