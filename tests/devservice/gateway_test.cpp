#include "gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <thread>

#include "link/agent_key.h"
#include "support/process.h"

namespace {

using testsupport::TempDir;

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The gateway is a real sshd: it must come up, go down by its pid, come back on the same port
// with the same key, and present a new key after regeneration.
TEST(Gateway, StartsRestartsAndRegeneratesItsKey) {
  TempDir dir;
  devservice::GatewayOptions opts;
  opts.dir = dir.file("gw");
  opts.authorizedKeysPath = dir.file("authorized_keys");
  devservice::Gateway gw(opts);
  quarvel::Error err = gw.start();
  ASSERT_TRUE(err.ok()) << err.text() << "\n" << testsupport::readFile(gw.logPath());
  int port = gw.port();
  ASSERT_GT(port, 0);
  EXPECT_NE(gw.sshHost().find("@127.0.0.1:" + std::to_string(port)), std::string::npos);

  std::string key = testsupport::readFile(gw.hostKeyPath() + ".pub");
  err = gw.restart();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(gw.port(), port);
  EXPECT_EQ(testsupport::readFile(gw.hostKeyPath() + ".pub"), key);

  gw.regenerateHostKey();
  err = gw.restart();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_NE(testsupport::readFile(gw.hostKeyPath() + ".pub"), key);

  gw.stop();
  EXPECT_FALSE(accepts(port));
}

// True when nothing listens on 127.0.0.1:port; asks the kernel, sends nothing to the port.
bool portFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A client whose network died without a reset goes silent: the gateway drops it within
// seconds, and with it the remote port it held, so the agent gets that port back when it
// returns. This client logs in, asks for a remote port and then never reads again.
TEST(Gateway, DropsASilentClientAndFreesItsRemotePort) {
  TempDir dir;
  devservice::GatewayOptions opts;
  opts.dir = dir.file("gw");
  opts.authorizedKeysPath = dir.file("authorized_keys");
  devservice::Gateway gw(opts);
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
  quarvel::SshKey key(raw, ssh_key_free);
  testsupport::writeFile(opts.authorizedKeysPath, quarvel::authorizedKey(key) + "\n");
  quarvel::Error started = gw.start();
  ASSERT_TRUE(started.ok()) << started.text();

  ssh_session s = ssh_new();
  std::string host = gw.sshHost();
  std::string user = host.substr(0, host.find('@'));
  unsigned int port = unsigned(gw.port());
  bool no = false;
  std::string knownHosts = dir.file("known_hosts");
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
  ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
  ASSERT_EQ(ssh_userauth_publickey(s, nullptr, key.get()), SSH_AUTH_SUCCESS) << ssh_get_error(s);
  int remote = 0;
  ASSERT_EQ(ssh_channel_listen_forward(s, "127.0.0.1", 0, &remote), SSH_OK) << ssh_get_error(s);
  ASSERT_FALSE(portFree(remote));

  auto silentSince = std::chrono::steady_clock::now();
  auto limit = std::chrono::seconds(2 * devservice::kClientAliveInterval * (devservice::kClientAliveCountMax + 1) + 3);
  while (!portFree(remote) && std::chrono::steady_clock::now() - silentSince < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(portFree(remote)) << "the remote port is still held\n" << testsupport::readFile(gw.logPath());
  ssh_free(s);
}

}  // namespace
