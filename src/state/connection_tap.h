#pragma once
// A copy of what one relayed connection carries, for whoever inspects the traffic. The relay
// shows a tap each chunk where it shows the sniffers, on the I/O thread; a tap only copies,
// never holds a byte back and never waits.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quarvel {

// The relayed connection a tap watches.
struct TappedConnection {
  std::string tunnel;
  std::string originAddress;  // the client, as the gateway reported it for the channel
  int originPort = 0;
  std::string localHost;  // the tunnel's local service
  int localPort = 0;
};

class ConnectionTap {
 public:
  virtual ~ConnectionTap() = default;
  // Bytes from the client, on their way to the local service.
  virtual void request(const char* data, size_t len) = 0;
  // Bytes from the local service, on their way to the client.
  virtual void response(const char* data, size_t len) = 0;
  // The connection ended.
  virtual void finish() = 0;
  // False once it takes nothing more from this connection; the relay then lets it go.
  virtual bool active() const = 0;
};

// A tap for each connection whose local dial succeeded. Empty while nothing inspects the
// traffic: the relay then does no work for it at all.
using TapFactory = std::function<std::unique_ptr<ConnectionTap>(const TappedConnection&)>;

}  // namespace quarvel
