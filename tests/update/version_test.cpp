/*
 * Table tests for isNewer and parseVersion, checking which version strings parse and how two
 * parsed versions compare.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(IsNewer, AgainstAgentVersion) {
  struct Case {
    const char* a;
    bool newer;
  } cases[] = {
      {"0.12.0", true},
      {"v0.11.1", true},
      {" v1 ", true},
      {"1", true},
      {"0.11", false},
      {"0.11.0", false},
      {"0.10.9", false},
      {"1.2.3.4", false},
      {"1.0.0-rc1", false},
      {"V1.0.0", false},
      {"", false},
      {"1..2", false},
      {"+1.0.0", true},
      {"vv1.0.0", false},
      {"v 1.0.0", true},            // white space after the v is trimmed again
      {"\u00a01.0.0\u3000", true},  // Unicode white space
      {"1 .0.0", false},
      {"1.", false},
      {"-1.99.99", false},
      {"0.11.-1", false},
      {"9223372036854775807", true},
      {"9223372036854775808", false},  // out of range
  };
  // The base is a fixed 0.11.0, not agentVersion, so the table holds whatever this build's version
  // is.
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.a, "0.11.0"), c.newer) << '"' << c.a << '"';
}

TEST(IsNewer, ComparesComponentsInOrderAndNeedsBothValid) {
  EXPECT_TRUE(isNewer("2.0.0", "1.99.99"));
  EXPECT_FALSE(isNewer("1.99.99", "2.0.0"));
  EXPECT_TRUE(isNewer("1.3.0", "1.2.99"));
  // A negative major parses on the older side, so 0.0.0 counts as newer than -1.5.5.
  EXPECT_TRUE(isNewer("0.0.0", "-1.5.5"));
  // An unparsable older side makes the result false, whatever the first version is.
  EXPECT_FALSE(isNewer("1.0.0", "garbage"));
  EXPECT_FALSE(isNewer("1.0.0", ""));
}

TEST(ParseVersion, FillsMissingPartsWithZero) {
  Version v = parseVersion("1.2");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 2);
  EXPECT_EQ(v.patch, 0);
  // The v is dropped and the minus sign kept, so major is -7 and the missing parts are zero.
  v = parseVersion("v-7");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.major, -7);
  EXPECT_EQ(v.minor, 0);
  EXPECT_FALSE(parseVersion("v").ok);
}

}  // namespace
}  // namespace quarvel
