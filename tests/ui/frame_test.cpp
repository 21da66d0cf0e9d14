/*
 * Checks the whole dashboard frame byte by byte and line by line. frameOf follows the drawing
 * order: topBlock builds the header lines, calling a probe for each tunnel target (here always
 * reachable, optionally counted), and composeFrame adds the connection stats, the request log, the
 * heartbeat and update lines and the footer, fitted to width and height. linesOf removes the home
 * sequence, the background prefix and the erase-to-end of each line so tests compare content; the
 * last line keeps the closing erase-below. The cases cover the line budget, cutting long lines,
 * escaping service text and which update line wins.
 */
#include "ui/frame.h"

#include <gtest/gtest.h>

#include "state/palette.h"
#include "state/version.h"
#include "ui/format.h"
#include "update/update_support.h"

namespace quarvel {
namespace {

// Each frame line starts with this prefix before its own colours.
const std::string bg = color::background;

DashState oneTunnel() {
  DashState st;
  st.sshUp = true;
  st.cmdline = "quarvel http 3000";
  st.hbLabel = "just now";
  // Judging by how rows render below, the fields are name, public address, note and local target.
  st.rows = {{"http", "https://a.example.test", "", "localhost:3000"}};
  return st;
}

MetricsSnapshot withLog(int entries) {
  MetricsSnapshot snap;
  for (int i = 0; i < entries; ++i) {
    // Duration and size are zero, so these lines show "-" and no size.
    snap.log.push_back(LogEntry{TimePoint::now(), "http", "GET", "/r" + std::to_string(i), 200, 0, 0});
  }
  return snap;
}

std::string frameOf(const DashState& st, const MetricsSnapshot& snap, int w, int h, int* probes = nullptr) {
  auto top = topBlock(st, [&](const std::string&) {
    if (probes) ++*probes;
    return true;
  });
  return composeFrame(st, std::move(top), snap, w, h);
}

// The frame's lines without the background prefix and the "\033[K" erase; the last one
// (which has no line end) keeps the closing erase-below sequence.
std::vector<std::string> linesOf(std::string frame) {
  EXPECT_EQ(frame.rfind("\033[H", 0), 0u);
  // Three bytes is the length of the cursor-home sequence that starts every frame.
  frame.erase(0, 3);
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = frame.find("\r\n", pos);
    std::string line = frame.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.rfind(bg, 0) == 0) line.erase(0, bg.size());
    if (end == std::string::npos) {
      out.push_back(line);
      return out;
    }
    // Every line but the last must end in erase-to-end, which clears characters left over from a
    // longer line in the previous frame.
    EXPECT_EQ(line.substr(line.size() - 3), "\033[K") << line;
    out.push_back(line.substr(0, line.size() - 3));
    pos = end + 2;
  }
}

TEST(Frame, OneTunnelHeight20ByteExact) {
  MetricsSnapshot snap = withLog(2);
  // These values show the stat formats: rates with two decimals, so 1/300 prints 0.00, and p50 and
  // p90 through shortDur.
  snap.total = 12;
  snap.open = 1;
  snap.rate1 = 0.05;
  snap.rate5 = 1.0 / 300;
  snap.p50 = 250 * kMillisecond;
  snap.p90 = 1'500'000'000;
  auto L = [](const std::string& s) { return bg + s + "\033[K\r\n"; };
  // At height 20: 11 top lines through "requests", 4 lines of log room (2 entries, 2 blank), then
  // 5 footer lines ending in the Ctrl+C prompt.
  std::string want = "\033[H";
  want += L("\033[38;5;44m$ \033[38;5;252mquarvel http 3000 \033[38;5;245mv" + std::string(agentVersion) +
           "\033[38;5;252m");
  want += L("\033[38;5;43m✓ tunnel online\033[38;5;252m");
  want += L("");
  want += L("\033[38;5;245mforwarding\033[38;5;252m");
  want += L("\033[38;5;245m  http \033[38;5;222mhttps://a.example.test\033[38;5;252m");
  want += L("\033[38;5;245m      → localhost:3000 \033[38;5;43mok\033[38;5;252m");
  want += L("");
  want += L("\033[38;5;245mconnections\033[38;5;252m   ttl     opn     rt1      rt5      p50      p90");
  want += L("\033[38;5;252m              12      1       0.05     0.00     250ms    1.50s\033[38;5;252m");
  want += L("");
  want += L("\033[38;5;245mrequests\033[38;5;252m");
  want += L(logLine(snap.log[0], 0, 80));
  want += L(logLine(snap.log[1], 0, 80));
  want += L("");
  want += L("");
  want += L("");
  want += L("\033[38;5;245mheartbeat every 10s · last \033[38;5;252mjust now");
  want += L("");
  want += L("");
  want += bg + "\033[38;5;245mCtrl+C to stop \033[38;5;44m▊\033[38;5;252m\033[K";
  // The last line has no line end; the frame closes with the background colour and erase-below,
  // which clears the rest of the screen.
  want += "\033[48;5;234m\033[J";
  EXPECT_EQ(frameOf(oneTunnel(), snap, 80, 20), want);
}

TEST(Frame, LineBudgetKeepsTheNewestLogLines) {
  struct Case {
    int height, entries;
    size_t lines, logShown;
  } cases[] = {
      {20, 10, 20, 4},  // top block 11 + log room 4 + footer 5
      {20, 2, 20, 2},   // 2 log lines and 2 filler lines
      {12, 10, 17, 1},  // screen too low: one log line, no filler, taller than the screen
      {30, 0, 30, 0},   // placeholder line only
  };
  for (const auto& c : cases) {
    MetricsSnapshot snap = withLog(c.entries);
    auto lines = linesOf(frameOf(oneTunnel(), snap, 100, c.height));
    EXPECT_EQ(lines.size(), c.lines) << c.height << "/" << c.entries;
    for (size_t i = 0; i < c.logShown; ++i) {
      // Index 11 is the first log line; the newest logShown entries appear oldest first.
      EXPECT_EQ(lines[11 + i], logLine(snap.log[snap.log.size() - c.logShown + i], 0, 100)) << i;
    }
    if (c.entries == 0) {
      EXPECT_EQ(lines[11], "\033[38;5;245m  waiting for the first request…\033[38;5;252m");
    }
    EXPECT_EQ(lines.back(),
              "\033[38;5;245mCtrl+C to stop \033[38;5;44m▊\033[38;5;252m\033[K\033[48;5;234m\033[J");
  }
}

// A line longer than the window (a long link note) is cut at its width: wrapped, it would
// scroll the frame and push the first line off the screen.
TEST(Frame, LinesLongerThanTheWindowAreCutAtItsWidth) {
  DashState st = oneTunnel();
  st.sshUp = false;
  st.sshNote = "reconnecting: TCP connect to 127.0.0.1:1 refused: the gateway is not listening there, "
               "or a firewall rejects the port";
  auto lines = linesOf(frameOf(st, withLog(0), 40, 20));
  ASSERT_EQ(lines.size(), 20u);
  // At width 40 the status line keeps "↻ " plus 38 characters of the note and no ellipsis; colour
  // sequences do not count toward the width.
  EXPECT_EQ(lines[1], std::string(color::error) + "↻ reconnecting: TCP connect to 127.0.0.1" + color::text);
  EXPECT_EQ(lines[0], std::string(color::accent) + "$ " + color::text + "quarvel http 3000 " + color::dim + "v" +
                          agentVersion + color::text);
}

TEST(Frame, NoTunnelsHasANineLineTopBlockAndNoNameColumn) {
  DashState st = oneTunnel();
  // With no rows the top block is two lines shorter, so requests moves up to index 8 and the log
  // starts at 9.
  st.rows.clear();
  st.sshUp = false;
  MetricsSnapshot snap = withLog(1);
  auto lines = linesOf(frameOf(st, snap, 100, 30));
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[1], "\033[38;5;203m↻ connecting\033[38;5;252m");
  EXPECT_EQ(lines[8], "\033[38;5;245mrequests\033[38;5;252m");
  EXPECT_EQ(lines[9], logLine(snap.log[0], 0, 100));
  // A p50 or p90 of 0 is drawn as "-" by shortDur.
  EXPECT_EQ(lines[6],
            "\033[38;5;252m              0       0       0.00     0.00     -        -\033[38;5;252m")
      << "p50 and p90 of 0 show -";
}

TEST(Frame, NotedTunnelIsOneErrorLineWithoutProbeButSetsNameWidth) {
  DashState st = oneTunnel();
  st.sshUp = false;
  // When SSH is down the note replaces the status text; its ESC must come out as the text \x1b.
  st.sshNote = "dial: refused\033[2J";
  st.rows = {{"web", "", "no session\033]0;x\a", "localhost:1"},
             {"api-server", "https://b", "", "[::1]:3000"}};
  int probes = 0;
  MetricsSnapshot snap = withLog(1);
  auto lines = linesOf(frameOf(st, snap, 100, 30, &probes));
  // A row with a note shows one error line and no target line, and its target is not probed, so
  // only api-server's target is counted.
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(lines[1], "\033[38;5;203m↻ dial: refused\\x1b[2J\033[38;5;252m");
  EXPECT_EQ(lines[4], "\033[38;5;245m  web \033[38;5;203mno session\\x1b]0;x\\x07\033[38;5;252m");
  EXPECT_EQ(lines[5], "\033[38;5;245m  api-server \033[38;5;222mhttps://b\033[38;5;252m");
  EXPECT_EQ(lines[6], "\033[38;5;245m      → [::1]:3000 \033[38;5;43mok\033[38;5;252m");
  // The name column is as wide as the longest name, api-server with 10 characters, even though
  // web's row shows only its note.
  EXPECT_EQ(lines[12], logLine(snap.log[0], 10, 100));
}

TEST(Frame, UnreachableTargetShowsNotResponding) {
  DashState st = oneTunnel();
  auto top = topBlock(st, [](const std::string& t) {
    // The probe receives the target string exactly as stored in the row.
    EXPECT_EQ(t, "localhost:3000");
    return false;
  });
  EXPECT_EQ(top[5], "\033[38;5;245m      → localhost:3000 \033[38;5;245mnot responding\033[38;5;252m");
}

TEST(Frame, UpdateLinePrecedence) {
  const std::string& next = updatetest::kNextVersion;
  struct Case {
    std::string note;
    bool updating;
    std::string latest;
    std::string want;
  } cases[] = {
      {"checksum mismatch — update aborted", true, next,
       "\033[38;5;203mchecksum mismatch — update aborted\033[38;5;252m"},
      {"", true, "0.10.0", "\033[38;5;222mupdating to 0.10.0…\033[38;5;252m"},
      {"", false, next,
       "\033[38;5;222mupdate available: " + next + "\033[38;5;245m  (Ctrl+U to update)\033[38;5;252m"},
      {"", false, " v" + next + "\n",
       "\033[38;5;222mupdate available:  v" + next + "\\x0a\033[38;5;245m  (Ctrl+U to update)\033[38;5;252m"},
      {"", false, agentVersion, ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    DashState st = oneTunnel();
    st.updateNote = c.note;
    st.updating = c.updating;
    st.latestVersion = c.latest;
    auto lines = linesOf(frameOf(st, {}, 100, 30));
    // The update line is third from the end, just above the two footer lines.
    EXPECT_EQ(lines[lines.size() - 3], c.want) << c.latest;
  }
}

}  // namespace
}  // namespace quarvel
