/*
 * Turns the QUARVEL_INSPECT value into a host and a port range: "1" picks the default loopback
 * range, anything else must be host:port naming one port.
 */
#include "inspect/inspect_address.h"

#include "state/text.h"

namespace quarvel {

Result<InspectAddress> parseInspectAddress(const std::string& value) {
  if (value == "1") return InspectAddress{"127.0.0.1", kInspectDefaultPort, kInspectLastDefaultPort};
  auto bad = [&] {
    return Error::msg("QUARVEL_INSPECT: expected 1 or host:port, got \"" + escapeControls(value) + "\"");
  };
  // The last colon is the port's, so "[::1]:4040" splits after the bracket.
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return bad();
  std::string host = value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad();  // an IPv6 address needs its brackets
  }
  std::string portText = value.substr(colon + 1);
  long long port = 0;
  // Digits only, so signs and spaces never reach parseInt64; "0" passes and means any free port.
  if (host.empty() || portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos ||
      !parseInt64(portText, port) || port > 65535) {
    return bad();
  }
  return InspectAddress{host, int(port), int(port)};
}

}  // namespace quarvel
