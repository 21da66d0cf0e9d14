/*
 * Tests the account calls whoAmI, listEndpoints and pinEndpoints against a FakeApi. The tests
 * check which statuses count as success, that fields are read whatever the case of their keys, the
 * query or body each request sends, and the error text when nothing answers. Each test gets a
 * fresh fake and a target aimed at it through the AccountCalls fixture.
 */
#include "api/endpoints.h"

#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_api.h"

namespace quarvel {
namespace {

using devservice::json;

class AccountCalls : public ::testing::Test {
 protected:
  // fake is declared before target, and members are built in that order, so baseUrl() is ready
  // when target is initialised.
  devservice::FakeApi fake;
  ApiTarget target{fake.baseUrl(), "tok", ""};
};

// A base URL where nothing listens.
std::string closedBase() {
  // The fake is destroyed on return, so nothing listens at the URL it gives.
  devservice::FakeApi gone;
  return gone.baseUrl();
}

TEST_F(AccountCalls, WhoAmIReturnsTheUserOrTheFailureText) {
  struct Case {
    devservice::Answer answer;
    std::string user, email, error;
  };
  // Only the 200 cases yield an account, and missing fields become empty strings. A 401 message is
  // reported even though the answer has a username. A 201 with a username still fails as "HTTP
  // 201".
  std::vector<Case> cases = {
      {json(200, R"({"username":"ada","email":"ada@example.test"})"), "ada", "ada@example.test", ""},
      {json(200, "{}"), "", "", ""},
      {json(401, R"({"message":"invalid authtoken","username":"x"})"), "", "", "invalid authtoken"},
      {json(201, R"({"username":"ada"})"), "", "", "HTTP 201"},
      {devservice::Answer{500, "<h1>oops</h1>", "text/html"}, "", "", "HTTP 500"},
  };
  for (const Case& c : cases) {
    fake.on("GET", "/api/agent/me", c.answer);
    Result<Account> w = whoAmI(target);
    EXPECT_EQ(w.ok() ? w.value().username : "", c.user);
    EXPECT_EQ(w.ok() ? w.value().email : "", c.email);
    EXPECT_EQ(w.ok() ? "" : w.error().text(), c.error);
  }
  ApiTarget offline{closedBase(), "tok", ""};
  EXPECT_THAT(whoAmI(offline).error().text(), ::testing::StartsWith("Get \"" + offline.base + "/api/agent/me\": "));
}

TEST_F(AccountCalls, ListsEndpointsInOrderWithEveryField) {
  // The second entry uses "Slug" and "LOCAL_HOST" and still fills its fields. The unknown "extra"
  // key is ignored, and a missing pinned_to reads as empty.
  fake.on("GET", "/api/agent/endpoints", json(200, R"({"endpoints":[
      {"slug":"web","local_host":"","local_port":3000,"pinned":true,"extra":1},
      {"Slug":"api","LOCAL_HOST":"10.0.0.2","local_port":8080,"pinned":false,"pinned_to":"laptop"}]})"));
  Result<std::vector<remoteEndpoint>> list = listEndpoints(target, true);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list.value().size(), 2u);
  const remoteEndpoint& a = list.value()[0];
  const remoteEndpoint& b = list.value()[1];
  EXPECT_EQ(std::tie(a.Slug, a.LocalHost, a.LocalPort, a.Pinned, a.PinnedTo),
            std::make_tuple("web", "", 3000, true, ""));
  EXPECT_EQ(std::tie(b.Slug, b.LocalHost, b.LocalPort, b.Pinned, b.PinnedTo),
            std::make_tuple("api", "10.0.0.2", 8080, false, "laptop"));

  // Passing true adds the query all=1, and passing false sends no query; the checks below compare
  // both.
  listEndpoints(target, false);
  auto reqs = fake.requests("GET", "/api/agent/endpoints");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "all=1");
  EXPECT_EQ(reqs[1].query, "");
}

TEST_F(AccountCalls, PinSendsTheSlugsInOrderAndJudgesTheStatus) {
  fake.on("POST", "/api/agent/endpoints/pin", json(200, "{}"));
  // An empty list still sends a request, with an empty array as its body.
  EXPECT_TRUE(pinEndpoints(target, {}).ok());
  EXPECT_TRUE(pinEndpoints(target, {"web", "api"}).ok());
  fake.on("POST", "/api/agent/endpoints/pin", json(400, R"({"message":"unknown endpoint"})"));
  EXPECT_EQ(pinEndpoints(target, {"nope"}).text(), "unknown endpoint");
  // A 204 answer fails as "HTTP 204". Of the statuses tried here, only 200 counts as success.
  fake.on("POST", "/api/agent/endpoints/pin", json(204, ""));
  EXPECT_EQ(pinEndpoints(target, {"web"}).text(), "HTTP 204");

  auto reqs = fake.requests("POST", "/api/agent/endpoints/pin");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, R"({"endpoints":[]})");
  EXPECT_EQ(reqs[1].body, R"({"endpoints":["web","api"]})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace quarvel
