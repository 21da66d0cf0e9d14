// Dialling the real gateway directly and through a real proxy: what reaches it, and what the
// link line says when a step fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <thread>

#include "link/dial.h"
#include "link/io_loop.h"
#include "support/bad_close.h"
#include "support/tinyproxy.h"
#include "tunnel/link_fixture.h"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

quarvel::Getenv envOf(const Env& vars) {
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

class DialThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveTinyproxy()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
  }
  // One dial with these variables: "" when the link came up, else the note.
  std::string dial(const Env& vars) {
    quarvel::Dialer dialer(f.app.cfg, nullptr, envOf(vars));
    auto r = dialer.dial();
    if (!r.ok()) return r.error().text();
    r.value()->close();
    r.value()->waitEnded(5s);
    return "";
  }
  std::string gw() const { return "127.0.0.1:" + std::to_string(f.gateway->port()); }

  linktest::LinkFixture f;
};

TEST_F(DialThrough, TheProxyCarriesTheLinkUnlessNoProxyNamesTheGateway) {
  testsupport::Tinyproxy proxy({"", "", {f.gateway->port()}});
  std::string why;
  ASSERT_TRUE(proxy.start(&why)) << why;
  EXPECT_EQ(dial({{"HTTPS_PROXY", proxy.url()}}), "");
  EXPECT_NE(proxy.log().find("CONNECT " + gw()), std::string::npos) << proxy.log();

  size_t before = proxy.log().size();
  EXPECT_EQ(dial({{"https_proxy", proxy.url()}, {"NO_PROXY", "localhost, 127.0.0.0/8"}}), "");
  EXPECT_EQ(proxy.log().find("CONNECT", before), std::string::npos) << proxy.log();
  // The gateway's key is filed under its own address, not the proxy's.
  EXPECT_EQ(f.knownHosts().rfind("[127.0.0.1]:" + std::to_string(f.gateway->port()) + " ", 0), 0u) << f.knownHosts();
}

// A connection found dead is remembered for the reset that frees the gateway once the path
// is back, which goes to the old connection's far end: the gateway's own address and port
// when it was direct, nothing at all through a proxy (the far end is the proxy).
TEST_F(DialThrough, ADeadConnectionIsKeptForTheResetOnlyWhenDirect) {
  testsupport::Tinyproxy proxy({"", "", {f.gateway->port()}});
  std::string why;
  ASSERT_TRUE(proxy.start(&why)) << why;
  struct Case {
    const char* name;
    Env env;
    bool kept;
  } cases[] = {{"direct", {}, true}, {"through the proxy", {{"https_proxy", proxy.url()}}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarvel::Dialer dialer(f.app.cfg, nullptr, envOf(c.env));
    auto link = dialer.dial();
    ASSERT_TRUE(link.ok()) << link.error().text();
    link.value()->abandon();
    ASSERT_TRUE(link.value()->waitEnded(5s));
    std::optional<quarvel::TcpEnds> ends = link.value()->deadEnds();
    ASSERT_EQ(ends.has_value(), c.kept);
    if (!ends) continue;
    const auto& remote = reinterpret_cast<const sockaddr_in&>(ends->remote);
    EXPECT_EQ(ntohs(remote.sin_port), f.gateway->port());
    EXPECT_EQ(remote.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  }
}

TEST_F(DialThrough, EachFailingStepIsNamed) {
  testsupport::Tinyproxy strict({"", "", {f.gateway->port() + 1}});
  testsupport::Tinyproxy guarded({"alice", "s3cret", {f.gateway->port()}});
  std::string why;
  ASSERT_TRUE(strict.start(&why)) << why;
  ASSERT_TRUE(guarded.start(&why)) << why;
  std::string secret = "Wr0ngSecret";
  std::string wrongCredentials = "http://alice:" + secret + "@127.0.0.1:" + std::to_string(guarded.port());
  int closed = linktest::freePort();
  std::string strictAt = "proxy 127.0.0.1:" + std::to_string(strict.port());
  struct Case {
    Env env;
    std::string note;  // the note's start
  } cases[] = {
      {{{"HTTPS_PROXY", strict.url()}}, strictAt + " refused CONNECT " + gw() + ": HTTP/1.1 403 "},
      {{{"HTTPS_PROXY", wrongCredentials}},
       "proxy 127.0.0.1:" + std::to_string(guarded.port()) + " refused the user name and password from HTTPS_PROXY: HTTP/1."},
      {{{"HTTPS_PROXY", guarded.url()}},
       "proxy 127.0.0.1:" + std::to_string(guarded.port()) + " requires authentication: put user:password@ in HTTPS_PROXY"},
      {{{"all_proxy", "http://127.0.0.1:" + std::to_string(closed)}},
       "proxy 127.0.0.1:" + std::to_string(closed) + " unreachable: Connection refused"},
      {{{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}}, "HTTPS_PROXY: socks5:// proxies are not supported, only http://"},
  };
  for (const auto& c : cases) {
    std::string note = dial(c.env);
    EXPECT_EQ(note.rfind(c.note, 0), 0u) << note;
    EXPECT_EQ(note.find(secret), std::string::npos) << note;
  }
}

// Something that is not an SSH server: answers the first connection with a web page's error
// and hangs up, as a captive portal would.
class NotSsh {
 public:
  NotSsh() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const char page[] = "HTTP/1.1 302 Found\r\nLocation: http://portal.example/\r\n\r\n";
      send(c, page, sizeof page - 1, MSG_NOSIGNAL);
      close(c);
    });
  }
  ~NotSsh() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Without a proxy: the gateway not listening, something else listening, the key not accepted.
TEST(DialNotes, TcpHandshakeAndLoginFailures) {
  linktest::LinkFixture f;
  int closed = linktest::freePort();
  NotSsh notSsh;
  std::string user = f.app.cfg.sshHost.substr(0, f.app.cfg.sshHost.find('@') + 1);
  auto noteFor = [&](const std::string& sshHost) {
    f.app.cfg.sshHost = sshHost;
    quarvel::Dialer dialer(f.app.cfg, nullptr, envOf({}));
    auto r = dialer.dial();
    return r.ok() ? std::string() : r.error().text();
  };
  std::string atClosed = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(noteFor(user + atClosed),
            "TCP connect to " + atClosed + " refused: the gateway is not listening there, or a firewall rejects the port");
  std::string atHttp = "127.0.0.1:" + std::to_string(notSsh.port());
  // The library closes the socket of a handshake that failed; closing it again could close
  // another thread's descriptor that took its number.
  int badBefore = testsupport::badCloses();
  std::string handshake = noteFor(user + atHttp);
  EXPECT_EQ(handshake.rfind("SSH handshake with " + atHttp + " failed: ", 0), 0u) << handshake;
  EXPECT_EQ(testsupport::badCloses(), badBefore) << "a descriptor was closed twice";
  std::string gw = "127.0.0.1:" + std::to_string(f.gateway->port());
  testsupport::writeFile(f.gateway->authorizedKeysPath(), "");
  EXPECT_EQ(noteFor(user + gw), "authentication refused by " + gw + ": the gateway does not accept the agent key");
}

// The note reaches the link line in the "reconnecting: " form, and the back-off goes on.
TEST(DialNotes, ShownOnTheLinkLine) {
  linktest::LinkFixture f;
  int closed = linktest::freePort();
  f.app.cfg.sshHost = f.app.cfg.sshHost.substr(0, f.app.cfg.sshHost.find('@') + 1) + "127.0.0.1:" + std::to_string(closed);
  std::vector<std::string> notes;
  f.deps.sleep = [&](int) {
    notes.push_back(f.note());
    if (notes.size() == 2) f.app.quit.set();
  };
  f.startLink();
  ASSERT_TRUE(linktest::eventually([&] { return f.app.quit.isSet(); }, 10000));
  f.stopLink();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "reconnecting: TCP connect to 127.0.0.1:" + std::to_string(closed) +
                          " refused: the gateway is not listening there, or a firewall rejects the port");
}

}  // namespace
