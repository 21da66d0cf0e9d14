#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "api/client.h"
#include "fake_api.h"
#include "support/tinyproxy.h"

namespace {

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The control-API client leaves proxies to its HTTP library; it must read the same variables
// as the SSH link (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY) and
// decide the same way, through a real proxy.
TEST(ApiClientProxy, HonoursTheSameVariablesAsTheLink) {
  if (!testsupport::haveTinyproxy()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh)";
  testsupport::Tinyproxy proxy;
  std::string why;
  ASSERT_TRUE(proxy.start(&why)) << why;
  devservice::FakeApi fake;
  fake.on("GET", "/api/agent/ping", devservice::json(200, R"({"message":"pong"})"));
  std::string apiHostPort = fake.baseUrl().substr(std::string("http://").size());

  auto logged = [&](const std::string& what) { return proxy.log().find(what) != std::string::npos; };

  // A plain-http API (as in these tests) is reached through all_proxy, answered in full.
  {
    ScopedEnv env({{"all_proxy", proxy.url()}});
    auto r = quarvel::api({fake.baseUrl(), "tok", ""}, "GET", "/api/agent/ping", nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), 200);
    EXPECT_TRUE(logged("GET http://" + apiHostPort + "/api/agent/ping")) << proxy.log();
  }
  // no_proxy matching the API host: direct.
  {
    ScopedEnv env({{"ALL_PROXY", proxy.url()}, {"NO_PROXY", "localhost,127.0.0.0/8"}});
    size_t before = proxy.log().size();
    auto r = quarvel::api({fake.baseUrl(), "tok", ""}, "GET", "/api/agent/ping", nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), 200);
    EXPECT_EQ(proxy.log().find("/api/agent/ping", before), std::string::npos) << proxy.log();
  }
  // The hosted API is https: https_proxy (or HTTPS_PROXY) carries it in a CONNECT tunnel. The
  // fake speaks no TLS, so the exchange itself fails after the tunnel was made.
  std::string httpsUrl = "https://" + apiHostPort;
  for (const char* var : {"https_proxy", "HTTPS_PROXY"}) {
    ScopedEnv env({{var, proxy.url()}});
    size_t before = proxy.log().size();
    quarvel::api({httpsUrl, "tok", ""}, "GET", "/api/agent/ping", nullptr, nullptr);
    EXPECT_NE(proxy.log().find("CONNECT " + apiHostPort, before), std::string::npos) << var << "\n" << proxy.log();
  }
  {
    ScopedEnv env({{"https_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}});
    size_t before = proxy.log().size();
    quarvel::api({httpsUrl, "tok", ""}, "GET", "/api/agent/ping", nullptr, nullptr);
    EXPECT_EQ(proxy.log().find("CONNECT", before), std::string::npos) << proxy.log();
  }
}

}  // namespace
