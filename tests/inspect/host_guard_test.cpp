#include "inspect/host_guard.h"

#include <gtest/gtest.h>

#include "inspect/inspect_address.h"

namespace quarvel {
namespace {

TEST(HostGuardTest, HostMustNameTheListeningAddress) {
  struct Case {
    const char* bound;
    int port;
    const char* host;
    bool allowed;
  };
  // The port must match exactly, and a missing one means 80. For a loopback bind, localhost in any
  // case and a bracketed ::1 also pass. An unbracketed IPv6 literal, trailing junk or an unrelated
  // name fail. A wildcard bind accepts any numeric address but no name.
  const Case cases[] = {
      {"127.0.0.1", 4040, "127.0.0.1:4040", true},
      {"127.0.0.1", 4040, "localhost:4040", true},
      {"127.0.0.1", 4040, "LocalHost:4040", true},
      {"127.0.0.1", 4040, "[::1]:4040", true},
      {"127.0.0.1", 4040, "127.0.0.1:4041", false},
      {"127.0.0.1", 4040, "127.0.0.1", false},  // port 80 implied
      {"127.0.0.1", 4040, "attacker.example:4040", false},
      {"127.0.0.1", 4040, "localhost.attacker.example:4040", false},
      {"127.0.0.1", 4040, "192.168.1.5:4040", false},
      {"127.0.0.1", 4040, "", false},
      {"127.0.0.1", 4040, "::1:4040", false},
      {"127.0.0.1", 4040, "127.0.0.1:4040x", false},
      {"127.0.0.1", 80, "localhost", true},
      {"::1", 4040, "[::1]:4040", true},
      {"192.168.1.5", 4040, "192.168.1.5:4040", true},
      {"devbox.local", 4040, "devbox.local:4040", true},
      {"0.0.0.0", 4040, "192.168.1.5:4040", true},  // by number only
      {"0.0.0.0", 4040, "[fe80::1]:4040", true},
      {"0.0.0.0", 4040, "attacker.example:4040", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostGuard(c.bound, c.port).hostAllowed(c.host), c.allowed) << c.bound << " " << c.host;
  }
}

TEST(HostGuardTest, OriginMustBeThePagesOwn) {
  HostGuard g("127.0.0.1", 4040);
  EXPECT_TRUE(g.originAllowed(std::nullopt, "127.0.0.1:4040"));
  EXPECT_TRUE(g.originAllowed("http://127.0.0.1:4040", "127.0.0.1:4040"));
  EXPECT_TRUE(g.originAllowed("http://localhost:4040", "localhost:4040"));
  // Both names are allowed as Host, yet the Origin must equal the Host this request sent, so
  // mixing them fails.
  EXPECT_FALSE(g.originAllowed("http://localhost:4040", "127.0.0.1:4040"));
  EXPECT_FALSE(g.originAllowed("https://127.0.0.1:4040", "127.0.0.1:4040"));
  EXPECT_FALSE(g.originAllowed("http://attacker.example", "127.0.0.1:4040"));
  EXPECT_FALSE(g.originAllowed("null", "127.0.0.1:4040"));
  EXPECT_FALSE(g.originAllowed("", "127.0.0.1:4040"));
}

TEST(InspectAddressTest, ParsesTheSetting) {
  struct Case {
    const char* value;
    bool ok;
    InspectAddress want;
  };
  // The bare value 1 means loopback with ports 4040 through 4049. An explicit host:port gives a
  // range of one port, and brackets are dropped from an IPv6 host.
  const Case cases[] = {
      {"1", true, {"127.0.0.1", 4040, 4049}},
      {"127.0.0.1:5000", true, {"127.0.0.1", 5000, 5000}},
      {"localhost:0", true, {"localhost", 0, 0}},
      {"[::1]:4040", true, {"::1", 4040, 4040}},
      {"0.0.0.0:8080", true, {"0.0.0.0", 8080, 8080}},
      {"::1:4040", false, {}},
      {"4040", false, {}},
      {":4040", false, {}},
      {"localhost:", false, {}},
      {"localhost:65536", false, {}},
      {"localhost:-1", false, {}},
      {"localhost:+80", false, {}},
      {"true", false, {}},
      {"0", false, {}},
  };
  for (const Case& c : cases) {
    Result<InspectAddress> parsed = parseInspectAddress(c.value);
    EXPECT_EQ(parsed.ok(), c.ok) << c.value << ": " << (parsed.ok() ? "" : parsed.error().text());
    if (c.ok && parsed.ok()) {
      const InspectAddress& got = parsed.value();
      EXPECT_EQ(got.host, c.want.host) << c.value;
      EXPECT_EQ(got.firstPort, c.want.firstPort) << c.value;
      EXPECT_EQ(got.lastPort, c.want.lastPort) << c.value;
    }
  }
}

}  // namespace
}  // namespace quarvel
