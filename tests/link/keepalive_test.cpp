#include <gtest/gtest.h>
#include <signal.h>

#include "link/dial.h"
#include "link/io_loop.h"
#include "support/bad_close.h"
#include "tunnel/link_fixture.h"
#include "tunnel/listeners.h"

namespace {

using namespace std::chrono_literals;

// The gateway refuses keepalive@openssh.com: that still counts as an answer, the link stays,
// and the single reply slot is free again for the next global request.
TEST(Keepalive, RefusalKeepsTheLinkAndFreesTheReplySlot) {
  linktest::LinkFixture f;
  auto r = f.deps.dial();
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto link = r.value();
  int badBefore = testsupport::badCloses();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(link->keepalive(5s).ok()) << i;
  int port = linktest::freePort();
  EXPECT_TRUE(link->listen(port, {}, 5s).ok());
  EXPECT_TRUE(link->keepalive(5s).ok());
  EXPECT_TRUE(link->cancel(port, 5s).ok());
  EXPECT_FALSE(link->ended());
  link->close();
  EXPECT_TRUE(link->waitEnded(5s));
  EXPECT_EQ(testsupport::badCloses(), badBefore) << "a descriptor was closed twice";
}

TEST(Keepalive, BrokenLinkIsAnError) {
  linktest::LinkFixture f;
  auto broken = f.deps.dial();
  ASSERT_TRUE(broken.ok()) << broken.error().text();
  int badBefore = testsupport::badCloses();
  f.gateway->stop();  // kills the connection processes too
  EXPECT_FALSE(broken.value()->keepalive(5s).ok());
  EXPECT_TRUE(broken.value()->waitEnded(5s));
  // The library closed its descriptor of the failed connection; the loop must not again.
  EXPECT_EQ(testsupport::badCloses(), badBefore) << "a descriptor was closed twice";
}

}  // namespace
