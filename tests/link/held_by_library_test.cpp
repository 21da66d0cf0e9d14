#include "link/held_by_library.h"

#include <gtest/gtest.h>

namespace {

// What libssh sent on is set against what it was handed; a surplus of headers never carries over
// to hide bytes held later.
TEST(HeldByLibrary, CountsHandedBytesUntilLibsshSendsThemOn) {
  quarvel::HeldByLibrary held;
  uint64_t written = 0;
  struct Step {
    const char* what;
    size_t handed;
    uint64_t wrote;
    uint64_t held;
  } steps[] = {
      {"a turn sent with its message header", 16384, 16424, 0},
      {"many turns sent: a surplus of headers", 1 << 20, (1 << 20) + 4000, 0},
      {"a key exchange: only its own packet goes out", 16384, 1500, 16384 - 1500},
      {"still queued, more handed", 8192, 0, 16384 - 1500 + 8192},
      {"nothing handed, nothing written", 0, 0, 16384 - 1500 + 8192},
      {"the queue goes out after the new keys", 0, 16384 + 8192 + 200, 0},
  };
  for (const Step& s : steps) {
    written += s.wrote;
    held.update(s.handed, written);
    EXPECT_EQ(held.bytes(), s.held) << s.what;
  }
}

}  // namespace
