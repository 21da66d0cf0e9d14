#pragma once
// Which requests the inspector answers. A page on another site must not read captured traffic
// through a host name that it points at this address (DNS rebinding), nor make the agent
// replay requests (cross-site POST): the Host header must name the address the inspector
// listens on, and a POST that carries an Origin must come from the inspector's own page.
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

class HostGuard {
 public:
  // host as bound ("127.0.0.1", "::1", "localhost", "0.0.0.0" ...), and the port bound.
  HostGuard(std::string host, int port);

  bool hostAllowed(std::string_view hostHeader) const;
  // origin: the Origin header, if the request had one; hostHeader already allowed.
  bool originAllowed(const std::optional<std::string>& origin, std::string_view hostHeader) const;

 private:
  std::string host_;  // lower case, without brackets
  int port_;
  bool wildcard_;  // bound to every address of the machine
};

}  // namespace quarvel
