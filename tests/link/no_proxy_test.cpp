#include "link/no_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using quarvel::noProxyMatches;

struct Case {
  const char* host;
  const char* noProxy;
  bool direct;
};

// Host names, domain suffixes, "*", separators and IPv4 addresses and networks.
const Case kCases[] = {
    {"gw.example", "gw.example", true},
    {"GW.Example", "gw.EXAMPLE", true},
    {"a.gw.example", "gw.example", true},
    {"a.gw.example", ".gw.example", true},
    {"gw.example", ".gw.example", true},
    {"nogw.example", "gw.example", false},
    {"gw.example", "a.gw.example", false},
    {"gw.example", "example", true},
    {"gw.example.", "gw.example", true},
    {"gw.example", "gw.example.", true},
    {"gw.example", "*", true},
    {"gw.example", " * ", false},
    {"gw.example", "other,*", false},
    {"gw.example", "*.gw.example", false},
    {"gw.example", "other, gw.example", true},
    {"gw.example", "other gw.example", true},
    {"gw.example", "other\tgw.example", true},
    {"gw.example", ",,gw.example,,", true},
    {"gw.example", "gw.example:22", false},
    {"gw.example", "", false},
    {"10.1.2.3", "10.1.2.3", true},
    {"10.1.2.3", "10.1.0.0/16", true},
    {"10.1.2.3", "10.1.2.0/24,10.9.9.9", true},
    {"10.1.2.3", "10.2.0.0/16", false},
    {"10.1.2.3", "10.1.2.0/30", true},
    {"10.1.2.3", "10.1.2.4/30", false},
    {"10.1.2.3", "10.1.2.2/31", true},
    {"10.1.2.3", "10.1.2.0/33", false},
    {"10.1.2.3", "10.1.2.3/0", true},
    {"10.1.2.3", "10.1.2.4/0", false},
    {"10.1.2.3", "10.1.2.3:22", false},
    {"10.1.2.3", "2.3", false},
    {"10.1.2.3", ".2.3", false},
    {"127.0.0.1", "localhost", false},
    {"::1", "::1", true},
};

TEST(NoProxy, HostNamesDomainsAndIpv4) {
  for (const auto& c : kCases) {
    EXPECT_EQ(noProxyMatches(c.host, c.noProxy), c.direct) << c.host << " | " << c.noProxy;
  }
}

// IPv6 addresses compare as addresses, networks included. (Older releases of the HTTP library
// compare an IPv6 host as text and ignore IPv6 networks; its documentation says otherwise.)
TEST(NoProxy, Ipv6AddressesAndNetworks) {
  const Case cases[] = {
      {"2001:db8::5", "2001:db8::/32", true},
      {"2001:db8::5", "2001:db9::/32", false},
      {"2001:db8::5", "2001:db8:0:0::5", true},
      {"2001:db8::5", "2001:db8::4/126", true},
      {"2001:db8::5", "2001:db8::6/127", false},
      {"2001:db8::5", "[2001:db8::5]", false},
      {"::1", "::/0", false},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.host, c.noProxy), c.direct) << c.host << " | " << c.noProxy;
  }
}

// The control-API client's HTTP library must decide the same for every case: ask it where it
// would open its connection (the proxy's address or the host's) for an https URL, with
// https_proxy and no_proxy set as a user would. No connection is made.
class CurlDecision {
 public:
  static bool direct(const std::string& host, const std::string& noProxy) {
    bool v6 = host.find(':') != std::string::npos;
    std::string url = "https://" + (v6 ? "[" + host + "]" : host) + ":4443/";
    CURL* c = curl_easy_init();
    curl_slist* resolve = nullptr;
    if (!v6) resolve = curl_slist_append(resolve, (host + ":4443:127.0.0.3").c_str());  // no DNS
    std::string seen;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(c, CURLOPT_PROXY, "http://127.0.0.2:9");
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &CurlDecision::record);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &seen);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    curl_slist_free_all(resolve);
    return seen != "127.0.0.2";
  }

 private:
  static curl_socket_t record(void* data, curlsocktype, curl_sockaddr* a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
    }
    *static_cast<std::string*>(data) = buf;
    return CURL_SOCKET_BAD;
  }
};

TEST(NoProxy, AgreesWithTheHttpLibrary) {
  for (const auto& c : kCases) {
    EXPECT_EQ(CurlDecision::direct(c.host, c.noProxy), c.direct) << c.host << " | " << c.noProxy;
  }
}

}  // namespace
