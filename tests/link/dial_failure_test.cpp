#include "link/dial_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using quarvel::DialStep;
using quarvel::Error;

TEST(DialNote, SaysWhichStepFailedAndWhatToCheck) {
  struct Case {
    DialStep step;
    Error cause;
    std::string note;
  } cases[] = {
      {DialStep::resolve, Error::msg("Name or service not known"),
       "DNS lookup of gw.example failed: Name or service not known (check the network and the gateway name)"},
      {DialStep::tcpConnect, Error::sys(ECONNREFUSED, "dial tcp gw.example:22"),
       "TCP connect to gw.example:22 refused: the gateway is not listening there, or a firewall rejects the port"},
      {DialStep::tcpConnect, Error::sys(ETIMEDOUT, "dial tcp gw.example:22"),
       "TCP connect to gw.example:22 timed out: no network, or a firewall drops the port"},
      {DialStep::tcpConnect, Error::sys(ENETUNREACH, "dial tcp gw.example:22"),
       "TCP connect to gw.example:22 failed: Network is unreachable (is the network up?)"},
      {DialStep::tcpConnect, Error::sys(EHOSTUNREACH, "dial tcp gw.example:22"),
       "TCP connect to gw.example:22 failed: No route to host (is the network up?)"},
      {DialStep::tcpConnect, Error::sys(EMFILE, "socket"), "TCP connect to gw.example:22 failed: Too many open files"},
      {DialStep::proxy, Error::msg("proxy 10.0.0.1:3128 refused CONNECT gw.example:22: HTTP/1.1 403 Forbidden"),
       "proxy 10.0.0.1:3128 refused CONNECT gw.example:22: HTTP/1.1 403 Forbidden"},
      {DialStep::sshHandshake, Error::msg("Socket error: disconnected"),
       "SSH handshake with gw.example:22 failed: Socket error: disconnected"},
      {DialStep::hostKeyChanged, Error::msg("ssh: host key mismatch for gw.example: refusing the changed key"),
       "ssh: host key mismatch for gw.example: refusing the changed key; if the gateway really has a new key, "
       "remove its line from known_hosts"},
      {DialStep::hostKeyRevoked, Error::msg("ssh: host key for gw.example is revoked"),
       "ssh: host key for gw.example is revoked in known_hosts"},
      {DialStep::auth, Error::msg("ssh: unable to authenticate"),
       "authentication refused by gw.example:22: the gateway does not accept the agent key"},
      {DialStep::agentKey, Error::msg("open /h/.quarvel/id_ed25519: permission denied"),
       "agent key unusable: open /h/.quarvel/id_ed25519: permission denied"},
      {DialStep::knownHosts, Error::msg("/h/.quarvel/known_hosts:3: bad line"),
       "known_hosts file unusable: /h/.quarvel/known_hosts:3: bad line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarvel::dialNote({c.step, "gw.example:22", c.cause}), c.note);
  }
  EXPECT_EQ(quarvel::dialNote({DialStep::resolve, "[2001:db8::1]:22", Error::msg("x")}),
            "DNS lookup of 2001:db8::1 failed: x (check the network and the gateway name)");
}

}  // namespace
