#include "link/proxy_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using quarvel::parseProxyUrl;
using quarvel::proxyFor;

TEST(ProxyUrl, Parses) {
  struct Case {
    std::string text, host;
    int port;
    std::string user, password;
    bool credentials;
  } cases[] = {
      {"http://proxy.corp:3128", "proxy.corp", 3128, "", "", false},
      {"HTTP://proxy.corp:3128/", "proxy.corp", 3128, "", "", false},
      {"proxy.corp:8080", "proxy.corp", 8080, "", "", false},
      {"http://proxy.corp", "proxy.corp", 1080, "", "", false},
      {"http://[::1]:3128", "::1", 3128, "", "", false},
      {"http://[fe80::1]", "fe80::1", 1080, "", "", false},
      {"http://alice:s3cret@proxy:3128", "proxy", 3128, "alice", "s3cret", true},
      {"http://dom%5Calice:p%40ss%3Aw%2Frd%25@proxy:3128", "proxy", 3128, "dom\\alice", "p@ss:w/rd%", true},
      {"http://alice@proxy:3128", "proxy", 3128, "alice", "", true},
      {"http://proxy:3128/path?q#f", "proxy", 3128, "", "", false},
  };
  for (const auto& c : cases) {
    auto r = parseProxyUrl(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.value().host, c.host) << c.text;
    EXPECT_EQ(r.value().port, c.port) << c.text;
    EXPECT_EQ(r.value().user, c.user) << c.text;
    EXPECT_EQ(r.value().password, c.password) << c.text;
    EXPECT_EQ(r.value().hasCredentials, c.credentials) << c.text;
  }
  EXPECT_EQ(parseProxyUrl("http://u:pw@[::1]:3128").value().address(), "[::1]:3128");
}

// Unusable URLs are errors that never repeat the password, wherever the parser stumbled.
TEST(ProxyUrl, ErrorsNeverShowThePassword) {
  const std::string secret = "Hunter2xyz";
  const std::string cases[] = {
      "socks5://u:" + secret + "@proxy:1080",
      "https://u:" + secret + "@proxy:443",
      "http://u:" + secret + "@proxy:notaport",
      "http://u:" + secret + "@proxy:99999",
      "http://u:" + secret + "@",
      "http://u:" + secret + "%zz@proxy:1",
      "http://u:" + secret + "/x@proxy:1",  // the path starts at "/": the password looks like a port
      "u:" + secret + "://x@proxy:1",
      "http://u:" + secret + "@[::1:3128",
      "http://u:" + secret + "@::1:3128",
  };
  for (const auto& text : cases) {
    auto r = parseProxyUrl(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text().find(secret), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(parseProxyUrl("socks5://proxy:1080").error().text(), "socks5:// proxies are not supported, only http://");
}

// The variables the HTTP library reads for an https URL, in its order; empty counts as unset.
TEST(ProxyFor, VariablesAndNoProxy) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::string host;
    std::string want;  // "host:port from VARIABLE", or "" for a direct connection
  } cases[] = {
      {{}, "gw.example", ""},
      {{{"https_proxy", "http://a:1"}}, "gw.example", "a:1 from https_proxy"},
      {{{"HTTPS_PROXY", "http://b:2"}}, "gw.example", "b:2 from HTTPS_PROXY"},
      {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "gw.example", "a:1 from https_proxy"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:2"}}, "gw.example", "b:2 from HTTPS_PROXY"},
      {{{"all_proxy", "http://c:3"}}, "gw.example", "c:3 from all_proxy"},
      {{{"ALL_PROXY", "http://d:4"}}, "gw.example", "d:4 from ALL_PROXY"},
      {{{"all_proxy", "http://c:3"}, {"HTTPS_PROXY", "http://b:2"}}, "gw.example", "b:2 from HTTPS_PROXY"},
      {{{"all_proxy", "c:3"}}, "gw.example", "c:3 from all_proxy"},
      // A SOCKS proxy for all programs is not for the link: direct.
      {{{"all_proxy", "socks5://c:3"}}, "gw.example", ""},
      {{{"ALL_PROXY", "SOCKS5H://u:pw@d:4"}}, "gw.example", ""},
      {{{"http_proxy", "http://e:5"}, {"HTTP_PROXY", "http://f:6"}}, "gw.example", ""},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "example"}}, "gw.example", ""},
      {{{"https_proxy", "http://a:1"}, {"NO_PROXY", ".gw.example"}}, "gw.example", ""},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "other"}, {"NO_PROXY", "gw.example"}}, "gw.example", "a:1 from https_proxy"},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", ""}, {"NO_PROXY", "gw.example"}}, "gw.example", ""},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "*"}}, "gw.example", ""},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "10.0.0.0/8"}}, "10.1.2.3", ""},
  };
  for (const auto& c : cases) {
    auto env = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto choice = proxyFor(c.host, env);
    ASSERT_TRUE(choice.ok()) << choice.error().text();
    const auto& proxy = choice.value();
    std::string got = proxy ? proxy->address() + " from " + proxy->variable : "";
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.env);
  }
}

TEST(ProxyFor, UnusableProxyIsAnErrorNamingTheVariable) {
  auto env = [](const char* name) -> const char* {
    return std::string(name) == "HTTPS_PROXY" ? "socks5h://u:pw@proxy:1080" : nullptr;
  };
  auto choice = proxyFor("gw.example", env);
  ASSERT_FALSE(choice.ok());
  EXPECT_EQ(choice.error().text(), "HTTPS_PROXY: socks5h:// proxies are not supported, only http://");
}

}  // namespace
