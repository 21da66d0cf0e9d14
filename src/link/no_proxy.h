#pragma once
// Which hosts bypass the proxy. The control-API client's HTTP library reads the same no_proxy
// variable, so this follows its rules to the letter: both halves of the agent must agree on
// whether a host is reached directly.
#include <string_view>

namespace quarvel {

// True when `host` (a name, or an IPv4 or IPv6 address without brackets) is matched by the
// no_proxy list: "*" alone matches everything; otherwise entries are separated by commas or
// blanks. A name entry matches the host itself or any host under it ("example.com" and
// ".example.com" both match www.example.com, never notexample.com), without regard to letter
// case or a trailing dot. An address entry matches an address host, optionally as a network
// with "/bits". Entries carry no port: one with a port never matches.
bool noProxyMatches(std::string_view host, std::string_view noProxy);

}  // namespace quarvel
