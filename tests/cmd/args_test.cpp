/*
 * Exercises the command-line parser, the URL argument parser, the Host header check and the usage
 * and error texts. parseArgs turns an argv vector into a ParsedArgs whose outcome says whether to
 * run, print usage or report a bad host header; on Run its Args carry the mode, select flag, port,
 * local host, endpoint and host header, which the tests compare as tuples. The tables pin two
 * rules: a later option overwrites an earlier one, and parsing stops at the first argument it
 * cannot use, so the order of bad arguments decides which outcome wins. The text tests pin exact
 * lines, column positions and the quoting of a rejected value.
 */
#include "cmd/args.h"

#include <gtest/gtest.h>

#include <tuple>

#include "cmd/usage.h"
#include "state/text.h"

namespace quarvel {
namespace {

using Outcome = ParsedArgs::Outcome;

// Expected values for the six Args fields the tests compare; it has no defaults, so each case
// spells out all six.
struct Want {
  std::string mode;
  bool select;
  int port;
  std::string localHost, endpoint, hostHeader;
};

// std::tie yields tuples of references, so EXPECT_EQ can compare an Args against a Want in one
// step and print both tuples on a mismatch.
auto fields(const Args& a) { return std::tie(a.mode, a.select, a.port, a.localHost, a.endpoint, a.hostHeader); }
auto fields(const Want& w) { return std::tie(w.mode, w.select, w.port, w.localHost, w.endpoint, w.hostHeader); }

TEST(ArgumentLoop, FillsTheSettingsLastOneWins) {
  struct Case {
    std::vector<std::string> argv;
    Want want;
  };
  std::vector<Case> cases = {
      {{}, {"all", false, 0, "localhost", "", ""}},
      {{"http", "3000"}, {"single", false, 3000, "localhost", "", ""}},
      {{"http", "+8080"}, {"single", false, 8080, "localhost", "", ""}},
      {{"http", "08080"}, {"single", false, 8080, "localhost", "", ""}},
      {{"select", "http", "3000"}, {"single", true, 3000, "localhost", "", ""}},
      {{"--endpoint=web"}, {"all", false, 0, "localhost", "web", ""}},
      {{"http", "3000", "--endpoint=web"}, {"single", false, 3000, "localhost", "web", ""}},
      {{"http", "3000", "--endpoint=", "--host="}, {"single", false, 3000, "", "", ""}},
      {{"http", "3000", "--url=localhost:4000"}, {"single", false, 4000, "localhost", "", ""}},
      {{"--url=h1:4000", "--host=h2"}, {"single", false, 4000, "h2", "", ""}},
      {{"--host=h2", "--url=h1:4000"}, {"single", false, 4000, "h1", "", ""}},
      {{"--url=https://localhost"}, {"single", false, 80, "localhost", "", ""}},
      {{"http", "1", "--host-header=rewrite", "--host-header=Rewrite"}, {"single", false, 1, "localhost", "", "Rewrite"}},
  };
  for (const Case& c : cases) {
    ParsedArgs p = parseArgs(c.argv);
    EXPECT_EQ(p.outcome, Outcome::Run) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(fields(p.args), fields(c.want)) << ::testing::PrintToString(c.argv);
  }
}

TEST(ArgumentLoop, StopsAtTheFirstArgumentItCannotUse) {
  struct Case {
    std::vector<std::string> argv;
    Outcome outcome;
  };
  // Ports 0 and 65536, trailing letters, an empty port, an option where the port should be, or any
  // word after the port all end in Usage. With "--nope" first the result is Usage, but with the
  // bad host header first it is BadHostHeader: whichever unusable argument comes first decides.
  std::vector<Case> cases = {
      {{"http"}, Outcome::Usage},
      {{"http", "0"}, Outcome::Usage},
      {{"http", "65536"}, Outcome::Usage},
      {{"http", "3000x"}, Outcome::Usage},
      {{"http", ""}, Outcome::Usage},
      {{"http", "--host=x"}, Outcome::Usage},
      {{"http", "3000", "config"}, Outcome::Usage},
      {{"http", "3000", "--version"}, Outcome::Usage},
      {{"--url=:3000"}, Outcome::Usage},
      {{"--url=http://"}, Outcome::Usage},
      {{"--host"}, Outcome::Usage},
      {{"--nope", "--host-header=bad_name"}, Outcome::Usage},
      {{"--host-header=bad_name", "--nope"}, Outcome::BadHostHeader},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseArgs(c.argv).outcome, c.outcome) << ::testing::PrintToString(c.argv);
  }
  // rejected keeps the offending host-header value, spaces included, so the error text can quote
  // it.
  EXPECT_EQ(parseArgs({"--host-header=a b"}).rejected, "a b");
}

TEST(ParseURLArg, TakesHostAndPortAndIgnoresSchemeAndPath) {
  struct Case {
    const char* text;
    std::string host;
    int port;
    bool ok;
  };
  for (const Case& c : {Case{"http://localhost:3000", "localhost", 3000, true},
                        Case{"localhost:3000/path?x=1", "localhost", 3000, true},
                        Case{"https://localhost", "localhost", 80, true},
                        Case{"ftp://10.0.0.1:+21/x", "10.0.0.1", 21, true},
                        Case{"[::1]:3000", "[::1]", 3000, true},
                        Case{"a://b://c:9", "b", 0, false},
                        Case{"host:0", "", 0, false},
                        Case{"host:http", "", 0, false},
                        Case{"host:", "", 0, false},
                        Case{":3000", "", 0, false},
                        Case{"http://", "", 0, false},
                        Case{"/path", "", 0, false}}) {
    URLArg u = parseURLArg(c.text);
    EXPECT_EQ(u.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(u.host, c.host) << c.text;
      EXPECT_EQ(u.port, c.port) << c.text;
    }
  }
}

TEST(ValidHostHeader, AcceptsRewriteOrAHostNameWithOptionalPort) {
  // Odd shapes such as "-." pass, and "x:065535" passes because the port is judged by its value,
  // 65535, not by its digit count. Underscores, empty or zero ports, a second colon, brackets,
  // spaces, non-ASCII letters and 65536 are rejected.
  for (const char* good : {"rewrite", "Rewrite", "myapp.test", "myapp.test:8080", "A-1.b", "-.", "x:065535"}) {
    EXPECT_TRUE(validHostHeader(good)) << good;
  }
  for (const char* bad : {"", "bad_name", "myapp.test:", ":8080", "myapp.test:0", "a:b:80", "[::1]", "a b", "é.test",
                          "host:65536"}) {
    EXPECT_FALSE(validHostHeader(bad)) << bad;
  }
}

TEST(UsageText, DescriptionsLineUpInTheirColumns) {
  std::string text = usageText();
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "quarvel — put localhost on the internet");
  EXPECT_EQ(lines[16], "Docs: https://quarvel.dev/docs");
  // Column n (from 1) is byte n-1: these lines are ASCII.
  for (int i : {3, 4, 5, 6, 7, 8, 9}) {
    EXPECT_EQ(lines[i].substr(0, 10), "  quarvel ") << lines[i];
    EXPECT_NE(lines[i][43], ' ') << lines[i];
    EXPECT_EQ(lines[i][42], ' ') << lines[i];
  }
  EXPECT_EQ(lines[5], "  quarvel config add-authtoken <token>     save your authtoken");
  EXPECT_EQ(lines[13], "  --host-header=rewrite|NAME Host header sent upstream");
  for (int i : {12, 13, 14}) EXPECT_NE(lines[i][29], ' ') << lines[i];
}

TEST(UsageText, BadHostHeaderQuotesTheValueLikeGo) {
  const struct {
    std::string value, quoted;
  } cases[] = {
      {"a\"b\n\x01", R"("a\"b\n\x01")"},
      {"back\\slash 'single'", R"("back\\slash 'single'")"},
      {"\a\b\f\n\r\t\v\x1b\x7f", R"("\a\b\f\n\r\t\v\x1b\x7f")"},
      // Printable beyond ASCII stays as it is: letters, marks, numbers, punctuation, symbols.
      {"caf\u00e9 e\u0301 \u00bd \u2014 \u20ac \U0001f600 \ufffd", "\"caf\u00e9 e\u0301 \u00bd \u2014 \u20ac \U0001f600 \ufffd\""},
      // Separators other than the ASCII space, controls, format and private-use characters,
      // and unassigned code points are escaped.
      {"no\u00a0break", R"("no\u00a0break")"},
      {"line\u2028sep", R"("line\u2028sep")"},
      {"\u2029\u3000\u2009\u1680", R"("\u2029\u3000\u2009\u1680")"},
      {"\u0085\u00ad\u200b\u200e\ufeff", R"("\u0085\u00ad\u200b\u200e\ufeff")"},
      {"\ue000\U000f0000\U000e0001", R"("\ue000\U000f0000\U000e0001")"},
      {"\u0378\U0001fffe", R"("\u0378\U0001fffe")"},
      // Bytes that are not UTF-8 come out one by one: stray, truncated, overlong, surrogate,
      // above U+10FFFF.
      {"\xff\x80x\xe2\x82", R"("\xff\x80x\xe2\x82")"},
      {"\xc0\xaf\xe0\x80\xaf", R"("\xc0\xaf\xe0\x80\xaf")"},
      {"\xed\xa0\x80\xf4\x90\x80\x80\xf5\x80", R"("\xed\xa0\x80\xf4\x90\x80\x80\xf5\x80")"},
  };
  // Every case expects the coloured label, the quoted value, a newline and this fixed hint, so
  // only the quoting differs between cases.
  const std::string expected =
      "Expected 'rewrite', or a hostname with an optional port (e.g. myapp.test or myapp.test:8080).\n";
  for (const auto& c : cases) {
    EXPECT_EQ(badHostHeaderText(c.value), "\033[38;5;203mInvalid --host-header:\033[0m " + c.quoted + "\n" + expected)
        << c.quoted;
  }
}

}  // namespace
}  // namespace quarvel
