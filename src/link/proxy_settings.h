#pragma once
// The HTTP proxy the SSH link goes through, from the same environment variables the control
// API's HTTP library reads for an https:// URL: https_proxy, HTTPS_PROXY, then all_proxy,
// ALL_PROXY; no_proxy (or NO_PROXY) names the hosts reached directly.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/error.h"

namespace quarvel {

struct ProxyUrl {
  std::string host;  // without brackets
  int port = 0;
  std::string user;  // percent-decoded
  std::string password;
  bool hasCredentials = false;
  std::string variable;  // the environment variable it came from

  // "host:port" ("[host]:port" for IPv6): what error texts may show. Never the credentials.
  std::string address() const;
};

// Parses "[http://][user[:password]@]host[:port][/...]"; the port defaults to 1080 as in the
// HTTP library. Only plain HTTP proxies are supported: another scheme is an error. Error texts
// never contain the credentials.
Result<ProxyUrl> parseProxyUrl(std::string_view text);

// Reads one environment variable; nullptr when unset. Tests pass their own.
using Getenv = std::function<const char*(const char*)>;
Getenv processEnvironment();

// The proxy for a connection to `host`, or none when no variable names one or no_proxy
// matches the host. An empty variable counts as unset.
Result<std::optional<ProxyUrl>> proxyFor(const std::string& host, const Getenv& env);

}  // namespace quarvel
