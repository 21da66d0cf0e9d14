#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include "link/agent_key.h"
#include "link/dial.h"
#include "link/known_hosts.h"
#include "link/proxy_connect.h"
#include "support/tinyproxy.h"
#include "tunnel/link_fixture.h"

namespace {

using namespace std::chrono_literals;

// The SSH library runs over a socket that the agent connected itself (here through a proxy):
// handshake, host-key check and login work, the known_hosts entry is the gateway's host and
// port, not the proxy's, and the socket stays the caller's to close.
TEST(SshOverProxy, HandshakeHostKeyAndLoginOnAHandedSocket) {
  if (!testsupport::haveTinyproxy()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
  linktest::LinkFixture f;
  int gwPort = f.gateway->port();
  testsupport::Tinyproxy proxy({"", "", {gwPort}});
  std::string why;
  ASSERT_TRUE(proxy.start(&why)) << why;
  auto url = quarvel::parseProxyUrl(proxy.url());
  ASSERT_TRUE(url.ok());
  auto tunnel = quarvel::connectThroughProxy(url.value(), "127.0.0.1", gwPort, 10s);
  ASSERT_TRUE(tunnel.err.ok()) << tunnel.err.text();

  ssh_session s = ssh_new();
  bool no = false;
  unsigned int port = unsigned(gwPort);
  socket_t fd = tunnel.fd;
  std::string user = quarvel::sshAddr(f.app.cfg).user;
  ASSERT_EQ(ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no), SSH_OK);
  ASSERT_EQ(ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1"), SSH_OK);
  ASSERT_EQ(ssh_options_set(s, SSH_OPTIONS_PORT, &port), SSH_OK);
  ASSERT_EQ(ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()), SSH_OK);
  ASSERT_EQ(ssh_options_set(s, SSH_OPTIONS_FD, &fd), SSH_OK);
  ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);

  auto check = quarvel::hostKeyCallback(f.app.cfg.dir);
  ASSERT_TRUE(check.ok()) << check.error().text();
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_get_server_publickey(s, &key), SSH_OK);
  EXPECT_TRUE(check.value().verify("127.0.0.1", gwPort, key).ok());
  ssh_key_free(key);
  EXPECT_EQ(f.knownHosts().rfind("[127.0.0.1]:" + std::to_string(gwPort) + " ssh-ed25519 ", 0), 0u) << f.knownHosts();

  auto agentKey = quarvel::ensureKey(f.app.cfg);
  ASSERT_TRUE(agentKey.ok()) << agentKey.error().text();
  EXPECT_EQ(ssh_userauth_publickey(s, nullptr, agentKey.value().get()), SSH_AUTH_SUCCESS) << ssh_get_error(s);

  ssh_disconnect(s);
  ssh_free(s);
  // The library leaves a handed socket open: whoever handed it closes it, after the session.
  EXPECT_EQ(fcntl(tunnel.fd, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(close(tunnel.fd), 0);
}

}  // namespace
