#include "inspect/replay.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using namespace std::string_literals;

Exchange captured() {
  Exchange e;
  e.id = 3;
  e.conn.localHost = "::1";
  e.conn.localPort = 3000;
  e.request.emplace();
  CapturedRequest& r = *e.request;
  r.method = "POST";
  r.target = "/hooks?a=1";
  r.headers = {{"Host", "demo.example"},
               {"Transfer-Encoding", "chunked"},
               {"Connection", "keep-alive"},
               {"X-Sig", "abc"},
               {"Cookie", "s=1"}};
  r.body = {"{\"n\":1}", 7, false};
  return e;
}

TEST(ReplayTest, RequestKeepsTheFieldsAndFramesTheDecodedBody) {
  std::string out;
  ASSERT_FALSE(replayRequest(captured(), {}, out));
  EXPECT_EQ(out,
            "POST /hooks?a=1 HTTP/1.1\r\nHost: demo.example\r\nX-Sig: abc\r\nCookie: s=1\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\n{\"n\":1}");

  ReplayOverride ov;
  ASSERT_FALSE(parseReplayOverride(R"({"method":"PUT","path":"/other","headers":[["X-A","1"]],"body":"hé"})", ov));
  ASSERT_FALSE(replayRequest(captured(), ov, out));
  EXPECT_EQ(out, "PUT /other HTTP/1.1\r\nX-A: 1\r\nHost: [::1]:3000\r\nContent-Length: 3\r\nConnection: close\r\n\r\nhé");

  ASSERT_FALSE(parseReplayOverride(R"({"body_base64":"AAH/"})", ov));
  ASSERT_FALSE(replayRequest(captured(), ov, out));
  EXPECT_TRUE(out.ends_with("Content-Length: 3\r\nConnection: close\r\n\r\n\x00\x01\xff"s));

  // An empty body still announced as one keeps its Content-Length: 0.
  Exchange empty = captured();
  empty.request->body = {};
  ASSERT_FALSE(replayRequest(empty, {}, out));
  EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(ReplayTest, RefusesWhatCannotBeSentFaithfully) {
  Exchange e = captured();
  e.request->body.truncated = true;
  std::string out;
  EXPECT_TRUE(replayRequest(e, {}, out));
  ReplayOverride ov;
  ov.body = "new";
  EXPECT_FALSE(replayRequest(e, ov, out));
  e.request.reset();
  EXPECT_TRUE(replayRequest(e, ov, out));
}

TEST(ReplayTest, OverrideParsing) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"  \n", true},
      {"{}", true},
      {R"({"method":"DELETE"})", true},
      {R"({"headers":[]})", true},
      {R"({"path":"*"})", true},
      {"[]", false},
      {"{", false},
      {"null", false},
      {R"({"method":"GET /x"})", false},
      {R"({"method":""})", false},
      {R"({"path":"/a b"})", false},
      {R"({"path":"/a\r\nX: 1"})", false},
      {R"({"path":""})", false},
      {R"({"headers":{"A":"1"}})", false},
      {R"({"headers":[["A"]]})", false},
      {R"({"headers":[["A",1]]})", false},
      {R"({"headers":[["A B","1"]]})", false},
      {R"({"headers":[["A","1\r\nB: 2"]]})", false},
      {R"({"body":5})", false},
      {R"({"body":"a","body_base64":"YQ=="})", false},
      {R"({"body_base64":"not base64"})", false},
      {R"({"heders":[]})", false},
  };
  for (const Case& c : cases) {
    ReplayOverride ov;
    Error err = parseReplayOverride(c.text, ov);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.text();
  }
}

}  // namespace
}  // namespace quarvel
