#include "api/client.h"

#include <gtest/gtest.h>

#include "fake_api.h"
#include "state/app.h"

namespace quarvel {
namespace {

TEST(ApiClient, SendsHeadersAndSortedCompactBody) {
  devservice::FakeApi fake;
  fake.on("POST", "/api/agent/x", devservice::json(201, R"({"Message":"hi","extra":1})"));
  App app(Config{fake.baseUrl(), "", "", "tok"});
  app.fingerprint = "SHA256:abc";
  nlohmann::json body = {{"zeta", 1}, {"alpha", "a"}, {"list", nlohmann::json::array()}};
  nlohmann::json answer = nlohmann::json::object();
  ApiResult r = api(app, "POST", "/api/agent/x", &body, &answer);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(jsonString(answer, "message"), "hi");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"alpha":"a","list":[],"zeta":1})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Quarvel-Key"), "SHA256:abc");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST(ApiClient, BodylessRequestsCarryNoContentTypeAndNoKeyWhenFingerprintEmpty) {
  devservice::FakeApi fake;
  App app(Config{fake.baseUrl(), "", "", "tok"});
  for (const char* m : {"GET", "DELETE", "POST"}) {
    fake.clearRequests();
    ApiResult r = api(app, m, "/api/agent/y", nullptr, nullptr);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.status, 404);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u) << m;
    EXPECT_EQ(reqs[0].method, m);
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type")) << m;
    EXPECT_FALSE(reqs[0].hasHeader("X-Quarvel-Key")) << m;
    EXPECT_EQ(reqs[0].body, "");
  }
}

}  // namespace
}  // namespace quarvel
