#pragma once
// Why a dial to the gateway failed, in words a user can act on: which step failed (name
// lookup, TCP connect, proxy, SSH handshake, host key, login) and what to look at.
#include <string>

#include "state/error.h"

namespace quarvel {

enum class DialStep {
  agentKey,        // the agent's own key could not be read or made
  knownHosts,      // the known_hosts file could not be made, read or appended to
  resolve,         // name lookup of the gateway
  tcpConnect,      // the TCP connection to the gateway
  proxy,           // the HTTP proxy (its own cause text already names the proxy)
  sshHandshake,    // version exchange and key exchange
  hostKeyChanged,  // the gateway offered another key than the one recorded for it
  hostKeyRevoked,  // the gateway's key is marked revoked
  auth,            // the gateway refused the agent key
};

struct DialFailure {
  DialStep step = DialStep::tcpConnect;
  std::string target;  // the gateway's host:port as dialled
  Error cause;         // the underlying error; for tcpConnect its errno decides the words
};

// The text for the link line, after "reconnecting: ".
std::string dialNote(const DialFailure& f);

}  // namespace quarvel
