/*
 * Builds a replay of a captured HTTP exchange and sends it straight to the tunnel's local service.
 * parseReplayOverride checks the caller's JSON into a ReplayOverride. replayRequest merges that
 * override with the captured request into HTTP/1.1 bytes that set their own framing. replay dials
 * the service, writes those bytes while reading the answer, and feeds both directions through a
 * ConnectionCapture. A Collect sink catches the one exchange that results. A readable stopFd
 * aborts both the dial and the exchange loop at once.
 */
#include "inspect/replay.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "inspect/connection_capture.h"
#include "inspect/exchange_json.h"
#include "state/tunnel.h"
#include "tunnel/local_dial.h"

namespace quarvel {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// An override may carry no more header fields than a capture keeps.
constexpr size_t kMaxOverrideHeaders = ConnectionCapture::kMaxHeaders;

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds ASCII upper case onto lower case, so one range test covers both letter
  // cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // The remaining token characters are the punctuation that HTTP allows in methods and field
  // names.
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A request target: visible characters only, so it cannot split the request line.
bool isTarget(std::string_view s) {
  // Targets longer than 8192 bytes are refused along with empty ones.
  if (s.empty() || s.size() > 8192) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// A field value must not end the field or the head.
bool isFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    // CR or LF would start a new field or end the head, and NUL is refused as well.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

Result<HeaderList> parseHeaders(const json& j) {
  const Error bad = Error::msg("headers: expected a list of [name, value] pairs");
  // A non-array or an over-long list fails as a whole with the generic message. Entries are then
  // checked one by one, and the first bad one decides the error.
  if (!j.is_array() || j.size() > kMaxOverrideHeaders) return bad;
  HeaderList out;
  for (const json& pair : j) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return bad;
    const std::string& name = pair[0].get_ref<const std::string&>();
    const std::string& value = pair[1].get_ref<const std::string&>();
    if (!isToken(name)) return Error::msg("headers: bad field name");
    if (!isFieldValue(value)) return Error::msg("headers: bad field value");
    out.emplace_back(name, value);
  }
  return out;
}

bool sameName(const std::string& name, std::string_view lowerName) {
  // Case-insensitive comparison with an already lower-case name; the length test comes first so
  // that strncasecmp compares whole names.
  return name.size() == lowerName.size() && strncasecmp(name.data(), lowerName.data(), name.size()) == 0;
}

// Writes without blocking and consumes what was sent from the caller's view. EAGAIN or EINTR
// leaves the rest for the next POLLOUT and still counts as success. Only a hard error returns
// false.
bool sendAll(int fd, std::string_view& out) {
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    out.remove_prefix(size_t(n));
  }
  return true;
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamps to 0..60000 for poll. A deadline 90 s away gives 60000 and the caller polls again; a
  // passed deadline gives 0.
  return left < 0 ? 0 : int(std::min<long long>(left, 60'000));
}

const char* const kStopped = "stopped before the local service answered";

// Connects as the relay does, waiting here since this runs on a server thread of its own.
Result<int> dial(const std::string& host, int port, std::chrono::milliseconds limit, int stopFd) {
  const std::string where = "local service " + localTarget(host, port) + ": ";
  Result<Addresses> addrs = resolveHost(host, port);
  if (!addrs.ok()) return Error::wrap(where, addrs.error());
  // LocalDial gets at least one address to try.
  if (addrs.value().empty()) return Error::msg(where + "no address");
  LocalDial d(std::move(addrs).value(), Clock::now() + limit);
  // Each poll waits until the current attempt's deadline or until the socket becomes writable.
  // advance then decides whether the connect finished, moves on, or failed.
  while (d.state() == LocalDial::State::Connecting) {
    pollfd p[2] = {{d.fd(), POLLOUT, 0}, {stopFd, POLLIN, 0}};  // poll passes over an fd of -1
    ::poll(p, 2, remainingMs(d.attemptDeadline()));
    // Any event on stopFd, even an error, ends the dial.
    if (p[1].revents) return Error::msg(kStopped);
    d.advance(Clock::now());
  }
  if (d.state() == LocalDial::State::Failed) return Error::wrap(where, d.err());
  return d.release();
}

// Keeps the one exchange the replay produces.
struct Collect final : ExchangeSink {
  void captured(Exchange e) override {
    // Only the first exchange is kept; later ones are ignored.
    if (!got) got = std::move(e);
  }
  std::optional<Exchange> got;
};

}  // namespace

Result<ReplayOverride> parseReplayOverride(std::string_view text) {
  ReplayOverride out;
  // Empty or whitespace-only text means "replay as captured": every field stays unset.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::msg("expected a JSON object");
  // This is checked before the loop, so the order of keys in the object cannot decide which body
  // wins.
  if (j.contains("body") && j.contains("body_base64")) return Error::msg("give body or body_base64, not both");
  for (const auto& [key, value] : j.items()) {
    if (key == "method") {
      if (!value.is_string() || !isToken(value.get_ref<const std::string&>())) return Error::msg("method: expected a method name");
      out.method = value.get<std::string>();
    } else if (key == "path") {
      if (!value.is_string() || !isTarget(value.get_ref<const std::string&>())) return Error::msg("path: expected a request target without spaces");
      out.path = value.get<std::string>();
    } else if (key == "headers") {
      Result<HeaderList> h = parseHeaders(value);
      if (!h.ok()) return h.error();
      out.headers = std::move(h).value();
    } else if (key == "body") {
      if (!value.is_string()) return Error::msg("body: expected a string");
      out.body = value.get<std::string>();
    } else if (key == "body_base64") {
      std::string bytes;
      if (!value.is_string() || !base64Decode(value.get_ref<const std::string&>(), bytes)) {
        return Error::msg("body_base64: expected base64");
      }
      out.body = std::move(bytes);
    } else {
      return Error::msg("unknown field: " + key);
    }
  }
  return out;
}

Result<std::string> replayRequest(const Exchange& orig, const ReplayOverride& ov) {
  if (!orig.request) return Error::msg("no request was captured for this exchange");
  const CapturedRequest& req = *orig.request;
  // A truncated capture is refused only when no override body replaces it.
  if (!ov.body && req.body.truncated) {
    return Error::msg("the captured body was truncated; give the body to send");
  }
  const std::string& body = ov.body ? *ov.body : req.body.bytes;
  const HeaderList& headers = ov.headers ? *ov.headers : req.headers;
  // With an override method "POST" and a captured target "/a", the line is "POST /a HTTP/1.1\r\n".
  std::string out = (ov.method ? *ov.method : req.method) + " " + (ov.path ? *ov.path : req.target) + " HTTP/1.1\r\n";
  bool framed = false;  // the request announced a body, if only an empty one
  bool host = false;
  for (const auto& [name, value] : headers) {
    // Framing and Connection fields are dropped here because the body length and "Connection:
    // close" are written afresh below.
    if (sameName(name, "content-length") || sameName(name, "transfer-encoding")) {
      framed = true;
    } else if (!sameName(name, "connection")) {
      host = host || sameName(name, "host");
      out += name + ": " + value + "\r\n";
    }
  }
  // The service's own host:port stands in when no Host field was sent.
  if (!host) out += "Host: " + localTarget(orig.conn.localHost, orig.conn.localPort) + "\r\n";
  // A captured "Content-Length: 5" with an override body "" still yields "Content-Length: 0". An
  // unframed GET with no body gets no Content-Length.
  if (framed || !body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

Result<Exchange> replay(const Exchange& orig, const std::string& request, int stopFd,
                        std::chrono::milliseconds dialLimit, std::chrono::milliseconds limit) {
  Result<int> dialled = dial(orig.conn.localHost, orig.conn.localPort, dialLimit, stopFd);
  if (!dialled.ok()) return dialled.error();
  int fd = dialled.value();

  ConnectionInfo info = orig.conn;
  // The replay has no gateway peer, so the id and the origin address are cleared before capture.
  info.id = 0;
  info.originAddress.clear();
  info.originPort = 0;
  auto collect = std::make_shared<Collect>();
  ConnectionCapture capture(std::move(info), collect);
  // The whole request is fed to the capture up front, so its side of the exchange is complete
  // before any response bytes arrive.
  capture.request(request.data(), request.size());

  // Reads while it writes: a service may answer (and stop reading) before the body is in.
  std::string_view unsent = request;
  auto deadline = Clock::now() + limit;
  char buf[64 * 1024];
  while (!collect->got) {
    // POLLOUT is asked for only while bytes remain unsent; otherwise the loop waits just for the
    // answer.
    pollfd p[2] = {{fd, short(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0}, {stopFd, POLLIN, 0}};
    int left = remainingMs(deadline);
    // Running out of time ends the loop without an error; finish below decides what exchange
    // remains.
    if (left == 0 || ::poll(p, 2, left) == 0) break;
    if (p[1].revents) {
      ::close(fd);
      return Error::msg(kStopped);
    }
    // After a hard send error the rest is dropped, so the loop keeps reading any answer the
    // service already gave.
    if ((p[0].revents & POLLOUT) && !sendAll(fd, unsent)) unsent = {};
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        capture.response(buf, size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  // finish lets the capture emit an exchange from what it has. A response that ended with the
  // connection closing is completed here.
  capture.finish();
  if (!collect->got) return Error::msg("the replay could not be read as HTTP");
  Exchange e = std::move(*collect->got);
  // The result is tied to the exchange it repeats.
  e.replayOf = orig.id;
  return e;
}

}  // namespace quarvel
