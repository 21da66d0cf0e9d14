#include "inspect/host_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace quarvel {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Splits "host:port", "[v6]:port" or a bare host; the host comes back without brackets. A
// bare IPv6 address is not a Host header value.
bool splitHost(std::string_view value, std::string& host, std::optional<int>& port) {
  std::string_view rest;
  if (value.starts_with("[")) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = lower(value.substr(1, close - 1));
    if (!isIPv6(host)) return false;
    rest = value.substr(close + 1);
  } else {
    size_t colon = value.find(':');
    host = lower(value.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  port.reset();
  if (rest.empty()) return !host.empty();
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  int p = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  port = p;
  return !host.empty();
}

}  // namespace

HostGuard::HostGuard(std::string host, int port) : port_(port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host_ = lower(host);
  wildcard_ = host_.empty() || host_ == "0.0.0.0" || host_ == "::";
}

bool HostGuard::hostAllowed(std::string_view hostHeader) const {
  std::string host;
  std::optional<int> port;
  if (!splitHost(hostHeader, host, port)) return false;
  // Browsers leave out the port when it is the scheme's default.
  if (port.value_or(80) != port_) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host == host_) return true;
  // Listening everywhere: any address of this machine may be asked for by number. Only a
  // name can be re-pointed by its owner, so names stay refused.
  return wildcard_ && (isIPv4(host) || isIPv6(host));
}

bool HostGuard::originAllowed(const std::optional<std::string>& origin, std::string_view hostHeader) const {
  if (!origin) return true;  // not sent by a browser's page
  return lower(*origin) == "http://" + lower(hostHeader);
}

}  // namespace quarvel
