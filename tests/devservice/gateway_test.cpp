#include "gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
