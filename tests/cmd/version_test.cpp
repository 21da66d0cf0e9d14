/*
 * Runs the binary with each version spelling followed by extra words, and expects status 0 and
 * nothing but the version line.
 */
#include <gtest/gtest.h>

#include "state/version.h"
#include "support/process.h"

namespace {

TEST(Binary, VersionIgnoresTheRest) {
  for (const char* first : {"--version", "version", "-v"}) {
    auto r = testsupport::runQuarvel({first, "extra", "words"}, {});
    EXPECT_EQ(r.status, 0) << first;
    EXPECT_EQ(r.out, "quarvel " + std::string(quarvel::agentVersion) + "\n") << first;
  }
}

}  // namespace
