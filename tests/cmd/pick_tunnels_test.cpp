// Endpoint selection without a terminal: the real binary with standard input on /dev/null.
#include <gtest/gtest.h>

#include "fake_api.h"
#include "support/process.h"

namespace {

using devservice::FakeApi;
using devservice::json;
using testsupport::runQuarvel;
using testsupport::TempDir;

// Fixture that runs the real binary against a fake API. Every session start is refused with 403,
// so each run ends with status 1 after its start requests have been recorded.
class PickTunnels : public ::testing::Test {
 protected:
  PickTunnels() {
    fake.on("POST", "/api/agent/sessions", json(403, R"({"message":"refused in this test"})"));
  }

  testsupport::RunResult run(const std::vector<std::string>& args, const std::string& endpoints) {
    // Each run first replaces the listing answer with the given JSON array, wrapped in an
    // endpoints object.
    fake.on("GET", "/api/agent/endpoints", json(200, R"({"endpoints":)" + endpoints + "}"));
    return runQuarvel(args, {{"HOME", home.path()},
                             {"QUARVEL_API", fake.baseUrl()},
                             {"QUARVEL_AUTHTOKEN", "tok"},
                             {"QUARVEL_SSH_HOST", "127.0.0.1:1"}});
  }

  // The slugs of the session requests, in order.
  std::vector<std::string> started() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests("POST", "/api/agent/sessions")) {
      // The slug is found by a plain text search. 12 is the length of "endpoint":" so the slug
      // runs from just after it to the next quote; a body without the field yields "".
      auto at = r.body.find(R"("endpoint":")");
      out.push_back(at == std::string::npos ? ""
                                            : r.body.substr(at + 12, r.body.find('"', at + 12) - at - 12));
    }
    return out;
  }

  FakeApi fake;
  TempDir home;
};

TEST_F(PickTunnels, SelectNeedsATerminal) {
  auto r = run({"select"}, "[]");
  EXPECT_EQ(r.status, 1);
  // The refusal is the last 45 characters of the output. select refuses before it asks for the
  // endpoint list.
  EXPECT_EQ(r.out.substr(r.out.size() - 45), "quarvel select needs an interactive terminal\n") << r.out;
  EXPECT_TRUE(fake.requests("GET", "/api/agent/endpoints").empty());
}

TEST_F(PickTunnels, WithoutATerminalRunsThePinnedOrElseEveryAvailableEndpoint) {
  struct Case {
    std::string endpoints;
    std::vector<std::string> started;
  } cases[] = {
      {R"([{"slug":"a","local_port":1},{"slug":"b","local_port":2,"pinned":true},{"slug":"c","local_port":3}])",
       {"b"}},
      {R"([{"slug":"a","local_port":1},{"slug":"b","local_port":2,"pinned_to":"desk"},{"slug":"c","local_port":3}])",
       {"a", "c"}},
  };
  for (const auto& c : cases) {
    fake.clearRequests();
    auto r = run({}, c.endpoints);
    EXPECT_EQ(r.status, 1) << r.out;  // the sessions are refused
    EXPECT_EQ(started(), c.started) << c.endpoints;
    auto list = fake.requests("GET", "/api/agent/endpoints");
    ASSERT_EQ(list.size(), 1u);
    // The run makes exactly one listing request, with all=1, and sends no pin request, so choosing
    // without a terminal never changes any pins.
    EXPECT_EQ(list[0].query, "all=1");
    EXPECT_TRUE(fake.requests("POST", "/api/agent/endpoints/pin").empty());
  }
}

}  // namespace
