#pragma once
// One captured HTTP exchange: the request and response as they crossed the relay, bodies
// decoded from chunked framing and kept up to a limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/clock.h"

namespace quarvel {

// Header fields in the order they arrived, names and values as sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A message body kept up to a limit; size counts every body byte, kept or not.
struct CapturedBody {
  static constexpr size_t kLimit = 256 * 1024;

  std::string bytes;
  int64_t size = 0;
  bool truncated = false;

  // Counts len bytes and keeps as many as fit under keepLimit in total.
  void append(const char* data, size_t len, size_t keepLimit = kLimit);
};

struct CapturedRequest {
  std::string method;
  std::string target;  // the request target as sent
  std::string path;    // path and query re-encoded to printable ASCII, as the dashboard shows it
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderList headers;
  CapturedBody body;
};

struct CapturedResponse {
  int versionMajor = 1;
  int versionMinor = 1;
  int status = 0;
  std::string reason;
  HeaderList headers;
  CapturedBody body;
};

// The relayed connection an exchange came on.
struct ConnectionInfo {
  uint64_t id = 0;  // the relay's connection id; 0 for a replay
  std::string tunnel;
  std::string originAddress;  // the client's address as the gateway reported it
  int originPort = 0;
  std::string localHost;  // the tunnel's local service, where a replay goes
  int localPort = 0;
};

struct Exchange {
  uint64_t id = 0;  // given by the store; 1, 2, 3 ...
  ConnectionInfo conn;
  std::optional<CapturedRequest> request;    // none: a response that found no request waiting
  std::optional<CapturedResponse> response;  // none: the connection ended unanswered
  TimePoint start;  // the request head was read (the response head, without a request)
  Nanos duration = 0;  // from start to the end of the response (or of the connection)
  uint64_t replayOf = 0;  // the exchange this one replayed; 0 for none
};

// Heap and object bytes an exchange holds, as the store counts them against its budget.
size_t footprint(const Exchange& e);

// The first value of a header, compared by name without regard to case.
const std::string* findHeader(const HeaderList& headers, std::string_view name);

}  // namespace quarvel
