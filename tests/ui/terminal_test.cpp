/*
 * Tests the terminal layer against a pseudo-terminal and against pipes. enterRawMode must change
 * exactly the listed mode bits and must fail on a non-terminal. Terminal::restore must apply the
 * saved mode once, even when two threads race to call it. scanKeys turns Ctrl+U and Ctrl+C in a
 * byte buffer into callbacks, and keyLoop does the same while reading a descriptor until Ctrl+C or
 * end of input.
 */
#include "ui/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <thread>


namespace quarvel {
namespace {

// openpty gives a master and slave pair, and the destructor closes both. attrs reads the slave,
// which is the end a program sees as its terminal.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    close(master);
    close(slave);
  }
  termios attrs() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return t;
  }
};

// Compares only the four flag words and the c_cc array; any other termios fields are ignored.
bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(RawMode, ChangesExactlyTheListedAttributes) {
  Pty pty;
  termios before = pty.attrs();
  // Sets bits that raw mode must keep (IXOFF, CREAD) and bits it must clear (IGNBRK, PARMRK,
  // PARENB), so the test sees both outcomes. The mode is then read back so the test compares
  // against what the pty actually accepted.
  before.c_iflag |= IGNBRK | PARMRK | IXOFF;
  before.c_cflag |= PARENB | CS7 | CREAD;
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
  before = pty.attrs();

  termios saved{};
  ASSERT_TRUE(enterRawMode(pty.slave, saved).ok());
  EXPECT_TRUE(sameMode(saved, before));
  termios raw = pty.attrs();
  EXPECT_EQ(raw.c_iflag,
            before.c_iflag & ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
  EXPECT_TRUE(raw.c_iflag & IXOFF);
  EXPECT_EQ(raw.c_oflag, before.c_oflag & ~tcflag_t(OPOST));
  EXPECT_EQ(raw.c_lflag, before.c_lflag & ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
  // CSIZE is cleared as a mask before CS8 is ORed in, so the CS7 set above comes out as CS8.
  EXPECT_EQ(raw.c_cflag, (before.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8);
  // With VMIN 1 and VTIME 0, a read blocks until at least one byte arrives and uses no timer.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  // VINTR stays as it was: only the listed fields may change.
  EXPECT_EQ(raw.c_cc[VINTR], before.c_cc[VINTR]);
}

TEST(RawMode, FailsOnANonTerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  termios saved{};
  Error err = enterRawMode(p[0], saved);
  EXPECT_FALSE(err.ok());
  // The error text names the call that failed, and on a pipe that is tcgetattr.
  EXPECT_NE(err.text().find("tcgetattr"), std::string::npos);
  close(p[0]);
  close(p[1]);
}

TEST(RestoreTerm, AppliesTheSavedModeOnceEvenFromTwoThreads) {
  Pty pty;
  Terminal term(pty.slave);
  // Before any rawModeOn there is no saved mode, so restore does nothing.
  term.restore();  // never raw: nothing to do
  termios cooked = pty.attrs();

  // Each round saves the cooked mode with rawModeOn and lets two threads restore at once. Twenty
  // rounds give the race more chances to show a bad interleaving.
  for (int round = 0; round < 20; ++round) {
    termios saved{};
    ASSERT_TRUE(enterRawMode(pty.slave, saved).ok());
    term.rawModeOn(saved);
    std::thread a([&] { term.restore(); });
    std::thread b([&] { term.restore(); });
    a.join();
    b.join();
    EXPECT_TRUE(sameMode(pty.attrs(), cooked));
    EXPECT_FALSE(term.inRawMode());
  }

  // Restored already: a later call leaves a mode set since then alone.
  termios ignored{};
  ASSERT_TRUE(enterRawMode(pty.slave, ignored).ok());
  term.restore();
  EXPECT_FALSE(pty.attrs().c_lflag & ICANON);
}

TEST(ScanKeys, CtrlUStartsUpdatesUntilCtrlC) {
  struct Case {
    std::string bytes;
    int updates;
    bool stop;
  } cases[] = {
      {"\x15\x03", 1, true},       {"\x03\x15", 0, true}, {"\x15\x15\x15", 3, false},
      {"\x1b[A", 0, false},        {"q", 0, false},       {std::string("a\0\x1a\x1c", 4), 0, false},
      {"x\x15y\x03\x15", 1, true},
  };
  for (const auto& c : cases) {
    int updates = 0;
    EXPECT_EQ(scanKeys(c.bytes, [&] { ++updates; }), c.stop);
    EXPECT_EQ(updates, c.updates);
  }
}

TEST(KeyLoop, StopsOnCtrlCAndEndsQuietlyAtEndOfInput) {
  for (bool ctrlC : {true, false}) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int stops = 0;
    int updates = 0;
    std::thread reader([&] { keyLoop(p[0], [&] { ++stops; }, [&] { ++updates; }); });
    // The literal is split after \x15 because a hex escape swallows any hex digits that follow,
    // and b is one. With Ctrl+C, the Ctrl+U after it is never acted on, so updates stays 1.
    // Without it, closing the write end ends the loop without calling stop.
    std::string keys = ctrlC ? "a\x15" "b\x1b[Aq\x03\x15zz" : "ab\x15\x1b[Aq";
    ASSERT_EQ(write(p[1], keys.data(), keys.size()), ssize_t(keys.size()));
    close(p[1]);
    reader.join();
    EXPECT_EQ(stops, ctrlC ? 1 : 0);
    EXPECT_EQ(updates, 1);
    close(p[0]);
  }
}

}  // namespace
}  // namespace quarvel
