/*
 * Turns proxy URL text into a ProxyUrl and picks the proxy for a host from the environment.
 * proxyFor takes the first non-empty variable among https_proxy, HTTPS_PROXY, all_proxy and
 * ALL_PROXY. It drops a non-http all_proxy, checks no_proxy and only then calls parseProxyUrl.
 * parseProxyUrl removes the optional scheme and the path, splits off the credentials and leaves
 * host and port to parseHostPort.
 */
#include "link/proxy_settings.h"

#include <cctype>
#include <cstdlib>

#include "link/no_proxy.h"
#include "state/text.h"
#include "state/tunnel.h"

namespace quarvel {
namespace {

// Used when the text names no port, and also for "host:" with an empty port.
constexpr int kDefaultProxyPort = 1080;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%XY" into one byte, for example "%41" gives 4*16+1 = 65. It fails on a bad hex
// digit or on a "%" with fewer than two characters after it.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Letters, digits, "+", "-", "." and a letter first; never a "user:password".
bool isScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Host and port of "host", "host:port", "[v6]" or "[v6]:port".
Error parseHostPort(std::string_view hp, ProxyUrl& url) {
  std::string_view portText;
  if (!hp.empty() && hp.front() == '[') {
    // In bracketed form the host is whatever lies between the brackets, and only ":port" may
    // follow the closing one.
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return Error::msg("missing ']' after the IPv6 address");
    url.host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error::msg("unexpected text after the IPv6 address");
      portText = rest.substr(1);
    }
  } else {
    size_t colon = hp.rfind(':');
    // Two or more colons without brackets are refused: "::1:80" has its first colon at 0 and its
    // last at 3.
    if (colon != std::string_view::npos && hp.find(':') != colon) return Error::msg("an IPv6 address needs brackets");
    // With no colon, substr(0, npos) takes the whole text as the host.
    url.host = std::string(hp.substr(0, colon));
    if (colon != std::string_view::npos) portText = hp.substr(colon + 1);
  }
  if (url.host.empty()) return Error::msg("no host");
  url.port = kDefaultProxyPort;
  if (!portText.empty()) {
    long long port = 0;
    // Only decimal digits pass, so a sign or a space is refused before parseInt64 sees it.
    bool digits = portText.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || !parseInt64(portText, port) || port < 1 || port > 65535) return Error::msg("invalid port");
    url.port = int(port);
  }
  return {};
}

}  // namespace

std::string ProxyUrl::address() const { return localTarget(host, port); }

Result<ProxyUrl> parseProxyUrl(std::string_view text) {
  ProxyUrl url;
  std::string_view rest = text;
  // The scheme is optional: "proxy:3128" has no "://" and is read entirely as host and port.
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    std::string name = lower(rest.substr(0, scheme));
    if (!isScheme(name)) return Error::msg("not a valid proxy URL");
    if (name != "http") return Error::msg(name + ":// proxies are not supported, only http://");
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' splits, so earlier '@' characters stay in the user information.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    // The first colon separates user from password, so a password may hold further colons; without
    // one the password stays empty.
    size_t colon = info.find(':');
    url.hasCredentials = true;
    if (!percentDecode(info.substr(0, colon), url.user) ||
        (colon != std::string_view::npos && !percentDecode(info.substr(colon + 1), url.password))) {
      return Error::msg("bad percent-encoding in the proxy's user name or password");
    }
    rest.remove_prefix(at + 1);
  }
  // The text itself is never repeated: a malformed URL may hold a password where a host or
  // port was expected.
  if (Error e = parseHostPort(rest, url); !e.ok()) return Error::msg("not a valid proxy URL: " + e.text());
  return url;
}

Getenv processEnvironment() {
  return [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
}

Result<std::optional<ProxyUrl>> proxyFor(const std::string& host, const Getenv& env) {
  auto read = [&env](const char* name) -> std::string {
    const char* v = env(name);
    return v ? v : "";
  };
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  const char* variable = nullptr;
  std::string value;
  for (const char* name : names) {
    value = read(name);
    if (!value.empty()) {
      variable = name;
      break;
    }
  }
  // No variable set means a direct connection, not an error.
  if (!variable) return std::optional<ProxyUrl>();
  // all_proxy is often set for other programs' SOCKS proxy: only an http:// one carries the
  // link, any other leaves it direct. A proxy set for https alone must be usable.
  bool forAll = lower(variable) == "all_proxy";
  size_t scheme = value.find("://");
  // An all_proxy without any scheme is still taken as HTTP. A non-http https_proxy goes on to
  // parseProxyUrl and fails there.
  if (forAll && scheme != std::string::npos && lower(value.substr(0, scheme)) != "http") {
    return std::optional<ProxyUrl>();
  }
  std::string noProxy = read("no_proxy");
  if (noProxy.empty()) noProxy = read("NO_PROXY");
  // no_proxy is checked before parsing, so an excluded host connects directly even when the proxy
  // text is malformed.
  if (noProxyMatches(host, noProxy)) return std::optional<ProxyUrl>();
  Result<ProxyUrl> parsed = parseProxyUrl(value);
  // The error names the variable, never its value, which could hold a password.
  if (!parsed.ok()) return Error::wrap(std::string(variable) + ": ", parsed.error());
  parsed.value().variable = variable;
  return std::optional<ProxyUrl>(std::move(parsed).value());
}

}  // namespace quarvel
