#pragma once
// Sending a captured request again, straight to the tunnel's local service (not through the
// gateway), optionally with parts of it replaced, and capturing what comes back.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "inspect/exchange.h"
#include "state/error.h"

namespace quarvel {

// Parts of the captured request to replace; what is not given stays as captured.
struct ReplayOverride {
  std::optional<std::string> method;
  std::optional<std::string> path;  // the request target
  std::optional<HeaderList> headers;  // replaces every header field
  std::optional<std::string> body;
};

// An empty text, or a JSON object with any of "method", "path", "headers" ([[name, value],
// ...]), "body" (text) or "body_base64". Anything else is an error.
Result<ReplayOverride> parseReplayOverride(std::string_view text);

// The bytes of the request to send: HTTP/1.1, the header fields in their order with the body's
// own framing (Content-Length of the decoded body) and "Connection: close" in place of any
// Content-Length, Transfer-Encoding and Connection fields, and a Host field when there is none.
// An error when there is no captured request, or its body was truncated and no body replaces it.
Result<std::string> replayRequest(const Exchange& orig, const ReplayOverride& ov);

// Dials the local service of the exchange's tunnel (within dialLimit), sends the request and
// reads the response until it ends, the connection closes or `limit` has passed. The exchange
// has replayOf set; its response is missing when none came. An error when the local service
// could not be reached, or when stopFd (if not -1) became readable: it ends the replay at once.
Result<Exchange> replay(const Exchange& orig, const std::string& request, int stopFd = -1,
                        std::chrono::milliseconds dialLimit = std::chrono::seconds(5),
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quarvel
