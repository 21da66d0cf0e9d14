// The endpoint step of the run sequence, in process; tests/cmd/pick_tunnels_test.cpp runs the
// binary through it.
#include "cmd/pick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_api.h"
#include "cmd/wiring.h"
#include "state/app.h"

namespace quarvel {
namespace {

using devservice::json;

// Fixture whose App talks to a fake API with token "tok" and empty SSH host and directory.
class EndpointStep : public ::testing::Test {
 protected:
  devservice::FakeApi fake;
  App app{Config{fake.baseUrl(), "", "", "tok"}};
};

// A base URL where nothing listens.
std::string closedBase() {
  // The fake is destroyed when this returns, so the port in the returned URL no longer accepts
  // connections.
  devservice::FakeApi gone;
  return gone.baseUrl();
}

TEST_F(EndpointStep, EndpointFailuresGiveTheTextToPrint) {
  const std::string none = "No reserved endpoints yet.\n\nCreate one in the dashboard (\033[38;5;44m" + fake.baseUrl() +
                           "/endpoints\033[0m)\nor tunnel a port right away: \033[38;5;222mquarvel http 3000\033[0m\n";
  struct Case {
    devservice::Answer answer;
    std::string failure;
  };
  // An empty list, a null list and a missing field all give the same no-endpoints text, whose
  // dashboard link is built from the API base. A JSON error gives its message in red, and a
  // non-JSON error falls back to the HTTP status.
  std::vector<Case> cases = {
      {json(200, R"({"endpoints":[]})"), none},
      {json(200, R"({"endpoints":null})"), none},
      {json(200, "{}"), none},
      {json(403, R"({"message":"token revoked"})"), "\033[38;5;203mtoken revoked\033[0m\n"},
      {devservice::Answer{502, "<html/>", "text/html"}, "\033[38;5;203mHTTP 502\033[0m\n"},
  };
  for (const Case& c : cases) {
    fake.on("GET", "/api/agent/endpoints", c.answer);
    Result<std::vector<remoteEndpoint>> list = listEndpoints(apiTarget(app), true);
    EXPECT_EQ(endpointListFailure(list, app.cfg.api), c.failure);
    // In every case the listing either failed or came back empty.
    EXPECT_TRUE(!list.ok() || list.value().empty());
  }
  // When nothing listens, the text starts with Get "<url>": and the URL includes the ?all=1 query.
  App offline(Config{closedBase(), "", "", "tok"});
  EXPECT_THAT(endpointListFailure(listEndpoints(apiTarget(offline), true), offline.cfg.api),
              ::testing::StartsWith("\033[38;5;203mGet \"" + offline.cfg.api + "/api/agent/endpoints?all=1\": "));
}

TEST_F(EndpointStep, FailedListingEndsTheRunWithOne) {
  fake.on("GET", "/api/agent/endpoints", json(200, R"({"endpoints":[]})"));
  // With an empty list and false as the second argument, pickTunnels returns an EarlyEnd with
  // status 1 whose text begins with the no-endpoints message, and it adds no tunnels.
  std::optional<EarlyEnd> end = pickTunnels(app, false);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, 1);
  EXPECT_EQ(end->text.rfind("No reserved endpoints yet.\n", 0), 0u) << end->text;
  EXPECT_TRUE(app.tunnels.empty());
}

}  // namespace
}  // namespace quarvel
