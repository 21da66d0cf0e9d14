#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "state/links.h"

namespace quarvel {

// One tunnel of this run. Fields under "guarded" are read and written only under App::mu.
struct Tunnel {
  // Set at creation, never changed.
  std::string name;
  std::string slug;
  std::string localHost;
  int localPort = 0;
  std::string hostHeader;

  // Guarded by App::mu.
  int64_t sessionID = 0;
  std::string url;
  int remotePort = 0;
  std::string note;
  std::shared_ptr<RemoteListener> listener;

  // Usage not yet reported: relaying adds, heartbeats swap out and give back.
  std::atomic<int64_t> bytesIn{0};
  std::atomic<int64_t> bytesOut{0};
  std::atomic<int64_t> requests{0};
};

// "host:port", with the host in brackets when it contains ':'.
std::string localTarget(const std::string& host, int port);

}  // namespace quarvel
