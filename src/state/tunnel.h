#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "state/links.h"
#include "state/mutex.h"

namespace quarvel {

// One tunnel of this run. Its guarded fields share the agent's one mutex, given at creation.
struct Tunnel {
  explicit Tunnel(Mutex& m) : mu(m) {}
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  Mutex& mu;

  // Set at creation, never changed.
  std::string name;
  std::string slug;
  std::string localHost;
  int localPort = 0;
  std::string hostHeader;

  int64_t sessionID GUARDED_BY(mu) = 0;
  std::string url GUARDED_BY(mu);
  int remotePort GUARDED_BY(mu) = 0;
  std::string note GUARDED_BY(mu);
  std::shared_ptr<RemoteListener> listener GUARDED_BY(mu);

  // Usage not yet reported: relaying adds, heartbeats swap out and give back.
  std::atomic<int64_t> bytesIn{0};
  std::atomic<int64_t> bytesOut{0};
  std::atomic<int64_t> requests{0};
};

// "host:port", with the host in brackets when it contains ':'.
std::string localTarget(const std::string& host, int port);

}  // namespace quarvel
