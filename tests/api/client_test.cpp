/*
 * Tests the control-API client against a local FakeApi. They cover the headers and body of each
 * request, the size limit and decoding of answers, the wording of failures, and whether client
 * sockets close on exec. Each test builds an ApiTarget from a base URL, a token and a key
 * fingerprint, calls api, and then reads the requests the fake recorded. A status of any kind
 * counts as ok. Only a request that gets no answer produces an error.
 */
#include "api/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "fake_api.h"

namespace quarvel {
namespace {

TEST(ApiClient, SendsHeadersAndSortedCompactBody) {
  devservice::FakeApi fake;
  // The answer's key is "Message", yet it is read back under "message", so keys are matched
  // without regard to letter case.
  fake.on("POST", "/api/agent/x", devservice::json(201, R"({"Message":"hi","extra":1})"));
  ApiTarget target{fake.baseUrl(), "tok", ""};
  target.fingerprint = "SHA256:abc";
  // The keys are given out of order. The expected body has them sorted, with no spaces, and keeps
  // the empty list.
  nlohmann::json body = {{"zeta", 1}, {"alpha", "a"}, {"list", nlohmann::json::array()}};
  nlohmann::json answer = nlohmann::json::object();
  Result<int> r = api(target, "POST", "/api/agent/x", &body, &answer);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), 201);
  EXPECT_EQ(jsonString(answer, "message"), "hi");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"alpha":"a","list":[],"zeta":1})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Quarvel-Key"), "SHA256:abc");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

// No route is registered, so the fake answers 404. The call still succeeds with 404 as its value.
TEST(ApiClient, BodylessRequestsCarryNoContentTypeAndNoKeyWhenFingerprintEmpty) {
  devservice::FakeApi fake;
  ApiTarget target{fake.baseUrl(), "tok", ""};
  for (const char* m : {"GET", "DELETE", "POST"}) {
    fake.clearRequests();
    Result<int> r = api(target, m, "/api/agent/y", nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), 404);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u) << m;
    EXPECT_EQ(reqs[0].method, m);
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type")) << m;
    EXPECT_FALSE(reqs[0].hasHeader("X-Quarvel-Key")) << m;
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST(ApiClient, AnswersAreBoundedAndDecodedLeniently) {
  devservice::FakeApi fake;
  ApiTarget target{fake.baseUrl(), "tok", ""};
  // A JSON object of exactly `size` bytes whose message is all "x".
  auto objectOfSize = [](size_t size) { return R"({"message":")" + std::string(size - 14, 'x') + R"("})"; };
  struct Case {
    const char* name;
    devservice::Answer answer;
    std::string message;  // decoded "message"; empty when the answer stays untouched
  };
  // The 14 that objectOfSize subtracts is the wrapper: 12 bytes before the x's and 2 after, so
  // objectOfSize(20) holds 6 x's. One byte over kMaxAnswerBytes leaves the answer undecoded, as do
  // HTML and a JSON list. An exact-case key wins over a key in another case.
  std::vector<Case> cases = {
      {"at the limit", devservice::json(200, objectOfSize(kMaxAnswerBytes)), std::string(kMaxAnswerBytes - 14, 'x')},
      {"over the limit", devservice::json(200, objectOfSize(kMaxAnswerBytes + 1)), ""},
      {"html error page", devservice::Answer{502, "<html>Bad Gateway</html>", "text/html"}, ""},
      {"json list", devservice::json(200, R"(["message"])"), ""},
      {"other letter case", devservice::json(404, R"({"MESSAGE":"no such thing"})"), "no such thing"},
      {"exact key first", devservice::json(404, R"({"Message":"wrong","message":"right"})"), "right"},
  };
  for (const Case& c : cases) {
    fake.on("GET", "/api/agent/me", c.answer);
    nlohmann::json answer = nlohmann::json::object();
    Result<int> r = api(target, "GET", "/api/agent/me", nullptr, &answer);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.value(), c.answer.status) << c.name;
    EXPECT_EQ(jsonString(answer, "message"), c.message) << c.name;
    // When nothing is decoded, the answer must still be the empty object passed in, not partly
    // filled.
    if (c.message.empty()) {
      EXPECT_EQ(answer, nlohmann::json::object()) << c.name;
    }
  }
}

TEST(ApiClient, FailureTextIsTheMessageElseTheStatus) {
  // The message is used only when it is non-empty. Otherwise the text is "HTTP " and the status.
  EXPECT_EQ(failureText(404, nlohmann::json{{"message", "endpoint not found"}}), "endpoint not found");
  EXPECT_EQ(failureText(502, nlohmann::json::object()), "HTTP 502");
  EXPECT_EQ(failureText(409, nlohmann::json{{"message", ""}}), "HTTP 409");
}

TEST(ApiClient, BaseUrlIsJoinedWithoutNormalising) {
  devservice::FakeApi fake;
  ApiTarget target{fake.baseUrl() + "/", "tok", ""};
  Result<int> r = api(target, "GET", "/api/agent/me", nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The base URL and the path are joined as they are, so a trailing slash on the base gives a
  // doubled slash.
  EXPECT_EQ(reqs[0].path, "//api/agent/me");
}

TEST(ApiClient, NoAnswerGivesAnErrorNamingMethodAndUrl) {
  int port;
  {
    // The fake is destroyed at the end of the block, so its port no longer accepts connections.
    devservice::FakeApi gone;  // a port that was just free and is closed again
    port = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ApiTarget target{base, "tok", ""};
  Result<int> r = api(target, "DELETE", "/api/agent/sessions/7", nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  // The error starts with the method in title case and the quoted full URL. The next check
  // requires a cause after the colon.
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("Delete \"" + base + "/api/agent/sessions/7\": "));
  EXPECT_GT(r.error().text().size(), ("Delete \"" + base + "/api/agent/sessions/7\": ").size());

  // A base that is not a URL still gives the same prefix, built from the joined text.
  ApiTarget malformed{"not a url", "tok", ""};
  r = api(malformed, "GET", "/api/agent/me", nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("Get \"not a url/api/agent/me\": "));
}

// The agent restarts itself with exec: its connections to the service must not survive that.
TEST(ApiClient, ConnectionsAreCloseOnExec) {
  devservice::FakeApi fake;
  // The 700 ms delay keeps the client's connection open while this thread scans its descriptors.
  fake.on("GET", "/slow", devservice::Answer{200, "{}", "application/json", std::chrono::milliseconds(700)});
  ApiTarget target{fake.baseUrl(), "tok", ""};
  std::thread call([&] { api(target, "GET", "/slow", nullptr, nullptr); });
  // Waits until the fake has the request, so the client socket exists before the scan.
  ASSERT_TRUE(fake.waitFor("GET", "/slow", 1, std::chrono::seconds(5)));
  int clientSockets = 0;
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Skips "." and "..", and any descriptor that is not a connected socket, such as the directory
    // stream's own.
    if (e->d_name[0] == '.' || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Only the client's sockets have the fake's port as peer. The fake's accepted sockets see the
    // client's port instead.
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != fake.port()) continue;
    ++clientSockets;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  closedir(dir);
  call.join();
  // Exactly one such socket is expected, so the call used a single connection.
  EXPECT_EQ(clientSockets, 1);
}

}  // namespace
}  // namespace quarvel
