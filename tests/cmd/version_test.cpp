#include <gtest/gtest.h>

#include "support/process.h"

namespace {

TEST(Binary, VersionIgnoresTheRest) {
  for (const char* first : {"--version", "version", "-v"}) {
    auto r = testsupport::runQuarvel({first, "extra", "words"}, {});
    EXPECT_EQ(r.status, 0) << first;
    EXPECT_EQ(r.out, "quarvel 0.11.0\n") << first;
  }
}

}  // namespace
