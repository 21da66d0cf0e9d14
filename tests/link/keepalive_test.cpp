#include <gtest/gtest.h>
#include <signal.h>

#include "link/dial.h"
#include "tunnel/io_loop.h"
#include "tunnel/link_fixture.h"
#include "tunnel/listeners.h"

namespace {

using namespace std::chrono_literals;

// The gateway refuses keepalive@openssh.com: that still counts as an answer, the link stays,
// and the single reply slot is free again for the next global request.
TEST(Keepalive, RefusalKeepsTheLinkAndFreesTheReplySlot) {
  linktest::LinkFixture f;
  auto r = f.deps.dial(f.app);
  ASSERT_FALSE(r.err) << r.err.text();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.link->keepalive(5s)) << i;
  int port = linktest::freePort();
  EXPECT_FALSE(r.link->listen(port, {}, 5s));
  EXPECT_FALSE(r.link->keepalive(5s));
  EXPECT_FALSE(r.link->cancel(port, 5s));
  EXPECT_FALSE(r.link->ended());
  r.link->close();
  EXPECT_TRUE(r.link->waitEnded(5s));
}

TEST(Keepalive, BrokenLinkIsAnError) {
  linktest::LinkFixture f;
  auto broken = f.deps.dial(f.app);
  ASSERT_FALSE(broken.err) << broken.err.text();
  f.gateway->stop();  // kills the connection processes too
  EXPECT_TRUE(broken.link->keepalive(5s));
  EXPECT_TRUE(broken.link->waitEnded(5s));
}

}  // namespace
