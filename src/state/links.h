#pragma once
#include <chrono>

// What the shared state needs to know of the data plane's objects: that they can be closed.
// The SSH link and the remote listeners implement these.

namespace quarvel {

// The live SSH client connection to the gateway.
class SshClient {
 public:
  virtual ~SshClient() = default;
  // Ends the connection locally without waiting for the gateway.
  virtual void close() = 0;
  // True once the connection has ended locally, its relays closed and counted; waits at most
  // `limit`.
  virtual bool waitEnded(std::chrono::milliseconds limit) = 0;
};

// A remote listener on the gateway; closing it cancels the forwarding.
class RemoteListener {
 public:
  virtual ~RemoteListener() = default;
  virtual void close() = 0;
};

}  // namespace quarvel
