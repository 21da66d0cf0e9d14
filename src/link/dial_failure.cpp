/*
 * Turns a failed dial step into one line of text: fixed words per step with the cause's text, or,
 * for a TCP connect, words chosen by its errno.
 */
#include "link/dial_failure.h"

#include <cerrno>
#include <cstring>

namespace quarvel {
namespace {

std::string tcpNote(const DialFailure& f) {
  std::string to = "TCP connect to " + f.target;
  // An errno of 0 means the cause carries no system error, so its own text is used; the
  // unreachable-network errors add a hint to check the network.
  switch (f.cause.sysErrno()) {
    case ECONNREFUSED:
      return to + " refused: the gateway is not listening there, or a firewall rejects the port";
    case ETIMEDOUT:
      return to + " timed out: no network, or a firewall drops the port";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL:
      return to + " failed: " + std::strerror(f.cause.sysErrno()) + " (is the network up?)";
    case 0:
      return to + " failed: " + f.cause.text();
    default:
      return to + " failed: " + std::strerror(f.cause.sysErrno());
  }
}

std::string hostOf(const std::string& target) {
  // "[::1]:22" gives "::1" and "gw:22" gives "gw": the part from the last colon is dropped.
  if (!target.empty() && target.front() == '[') return target.substr(1, target.find(']') - 1);
  return target.substr(0, target.rfind(':'));
}

}  // namespace

std::string dialNote(const DialFailure& f) {
  switch (f.step) {
    case DialStep::agentKey:
      return "agent key unusable: " + f.cause.text();
    case DialStep::knownHosts:
      return "known_hosts file unusable: " + f.cause.text();
    case DialStep::resolve:
      return "DNS lookup of " + hostOf(f.target) + " failed: " + f.cause.text() + " (check the network and the gateway name)";
    case DialStep::tcpConnect:
      return tcpNote(f);
    case DialStep::proxy:
      return f.cause.text();
    case DialStep::sshHandshake:
      return "SSH handshake with " + f.target + " failed: " + f.cause.text();
    case DialStep::hostKeyChanged:
      return f.cause.text() + "; if the gateway really has a new key, remove its line from known_hosts";
    case DialStep::hostKeyRevoked:
      return f.cause.text() + " in known_hosts";
    case DialStep::auth:
      return "authentication refused by " + f.target + ": the gateway does not accept the agent key";
  }
  // Reached only for a step value outside the named ones.
  return f.cause.text();
}

}  // namespace quarvel
