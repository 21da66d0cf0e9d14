/*
 * Unit tests for the inspector's JSON helpers. Base64 must carry every byte value and reject
 * malformed text. Timestamps must be UTC with milliseconds. The summary and detail objects built
 * from one Exchange must use null for what is absent.
 */
#include "inspect/exchange_json.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using nlohmann::json;

TEST(ExchangeJsonTest, Base64RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  // Lengths 0 through 6 cover every remainder of three twice, so each padding form is
  // round-tripped, all with high byte values.
  for (size_t n = 0; n <= 6; ++n) {
    std::string in = all.substr(250 - n, n);
    std::string out;
    ASSERT_TRUE(base64Decode(base64Encode(in), out)) << n;
    EXPECT_EQ(out, in);
  }
  std::string out;
  ASSERT_TRUE(base64Decode(base64Encode(all), out));
  EXPECT_EQ(out, all);
  EXPECT_EQ(base64Encode("hi!?"), "aGkhPw==");
  // Each must fail: a length that is not a multiple of four, a character outside the alphabet, too
  // much padding, and an embedded space.
  for (const char* bad : {"abc", "ab$=", "a===", "aGk hPw="}) EXPECT_FALSE(base64Decode(bad, out)) << bad;
}

TEST(ExchangeJsonTest, TimesAreUtcWithMilliseconds) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1714564800) + milliseconds(7)};
  EXPECT_EQ(rfc3339Millis(t), "2024-05-01T12:00:00.007Z");
}

TEST(ExchangeJsonTest, SummaryAndDetail) {
  Exchange e;
  e.id = 42;
  e.conn = {9, "web", "198.51.100.4", 40000, "localhost", 3000};
  e.request.emplace();
  e.request->method = "POST";
  e.request->target = "/a b";
  e.request->path = "/a%20b";
  e.request->headers = {{"Host", "x"}, {"X-Bin", "\xff\xfe"}, {"A", "1"}};
  e.request->body = {"{}", 2, false};
  e.duration = 12'345'678;
  e.replayOf = 7;

  json s = exchangeSummary(e);
  EXPECT_EQ(s["id"], 42);
  EXPECT_EQ(s["tunnel"], "web");
  EXPECT_EQ(s["method"], "POST");
  EXPECT_EQ(s["path"], "/a%20b");
  EXPECT_TRUE(s["status"].is_null());  // no response
  // 12,345,678 must come out as 12.345, cut to three decimals rather than rounded to 12.346.
  EXPECT_DOUBLE_EQ(s["duration_ms"].get<double>(), 12.345);
  EXPECT_EQ(s["request_bytes"], 2);
  EXPECT_EQ(s["response_bytes"], 0);
  EXPECT_EQ(s["replay_of"], 7);

  e.response.emplace();
  e.response->status = 200;
  e.response->body = {"0123456789", 300000, true};
  e.replayOf = 0;
  // Header bytes that are not UTF-8 must not make the answer fail.
  json d = json::parse(dumpJson(exchangeDetail(e)));
  EXPECT_EQ(d["status"], 200);
  EXPECT_TRUE(d["replay_of"].is_null());
  EXPECT_EQ(d["request"]["headers"], json::parse(R"([["Host","x"],["X-Bin","\ufffd\ufffd"],["A","1"]])"));
  EXPECT_EQ(d["request"]["body"], "e30=");
  // body_size keeps the full count of 300000 although only ten bytes are held, and truncated says
  // so.
  EXPECT_EQ(d["response"]["body_size"], 300000);
  EXPECT_EQ(d["response"]["truncated"], true);
  EXPECT_EQ(d["connection"]["remote_address"], "198.51.100.4");
}

}  // namespace
}  // namespace quarvel
