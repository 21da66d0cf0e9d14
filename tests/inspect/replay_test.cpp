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

// The request bytes, or the error's text.
std::string sent(const Exchange& e, const ReplayOverride& ov = {}) {
  Result<std::string> r = replayRequest(e, ov);
  return r.ok() ? r.value() : "error: " + r.error().text();
}

ReplayOverride parsed(std::string_view text) {
  Result<ReplayOverride> ov = parseReplayOverride(text);
  EXPECT_TRUE(ov.ok()) << text;
  return ov.ok() ? ov.value() : ReplayOverride{};
}

TEST(ReplayTest, RequestKeepsTheFieldsAndFramesTheDecodedBody) {
  EXPECT_EQ(sent(captured()),
            "POST /hooks?a=1 HTTP/1.1\r\nHost: demo.example\r\nX-Sig: abc\r\nCookie: s=1\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\n{\"n\":1}");

  EXPECT_EQ(sent(captured(), parsed(R"({"method":"PUT","path":"/other","headers":[["X-A","1"]],"body":"hé"})")),
            "PUT /other HTTP/1.1\r\nX-A: 1\r\nHost: [::1]:3000\r\nContent-Length: 3\r\nConnection: close\r\n\r\nhé");

  EXPECT_TRUE(sent(captured(), parsed(R"({"body_base64":"AAH/"})"))
                  .ends_with("Content-Length: 3\r\nConnection: close\r\n\r\n\x00\x01\xff"s));

  // An empty body still announced as one keeps its Content-Length: 0.
  Exchange empty = captured();
  empty.request->body = {};
  EXPECT_NE(sent(empty).find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(ReplayTest, RefusesWhatCannotBeSentFaithfully) {
  Exchange e = captured();
  e.request->body.truncated = true;
  EXPECT_TRUE(sent(e).starts_with("error: "));
  ReplayOverride ov;
  ov.body = "new";
  EXPECT_TRUE(sent(e, ov).ends_with("\r\n\r\nnew"));
  e.request.reset();
  EXPECT_TRUE(sent(e, ov).starts_with("error: "));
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
    Result<ReplayOverride> ov = parseReplayOverride(c.text);
    EXPECT_EQ(ov.ok(), c.ok) << c.text << ": " << (ov.ok() ? "" : ov.error().text());
  }
}

}  // namespace
}  // namespace quarvel
