/*
 * Pins down the exact text of request log lines and of the duration and byte-size shorteners.
 * entry builds a LogEntry at local 09:05:07 plus 900 ms for tunnel "web" with a 3.2 ms duration,
 * so any field a test leaves alone has a known value. visible strips colour sequences so tests can
 * count screen columns. The cases fix the column layout, the colour of each status range, how
 * paths are cut, and how text from the wire is escaped.
 */
#include "ui/format.h"

#include <gtest/gtest.h>

#include <ctime>

#include "state/palette.h"
#include "state/text.h"

namespace quarvel {
namespace {

// Only wall is replaced, mono keeps its value from now(); tm_isdst of -1 lets mktime choose
// daylight saving, so the local hour stays h.
TimePoint localClock(int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  TimePoint t = TimePoint::now();
  // The extra 900 ms would turn 07 into 08 if seconds were rounded, so the expected 09:05:07 shows
  // they are cut.
  t.wall = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(900);
  return t;
}

LogEntry entry(std::string method, std::string path, int status = 200) {
  return LogEntry{localClock(9, 5, 7), "web", std::move(method), std::move(path), status, 3'200'000, 999'900};
}

// The line as the terminal shows it: colour sequences removed.
std::string visible(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Skips from ESC through the next 'm', the end of a colour sequence; escaped control
    // characters are plain text such as \x1b and stay visible.
    if (s[i] == '\033') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(LogLine, WholeLineByteExact) {
  LogEntry e = entry("GET", "/api/x");
  e.size = 1500;
  std::string want = std::string(color::dim) + "  09:05:07 " + color::text + color::accent + "GET     " +
                     color::text + padRight("/api/x", 61) + " " + color::ok + "200 " + color::dim +
                     "3.2ms   1.5kB" + color::text;
  // With name width 0 there is no tunnel column and the path gets 61 columns at width 100; with
  // width 10 the name takes 10 plus a space, leaving 50.
  EXPECT_EQ(logLine(e, 0, 100), want);
  want = std::string(color::dim) + "  09:05:07 " + color::text + "web        " + color::accent + "GET     " +
         color::text + padRight("/api/x", 50) + " " + color::ok + "200 " + color::dim + "3.2ms   1.5kB" +
         color::text;
  EXPECT_EQ(logLine(e, 10, 100), want);
}

TEST(LogLine, StatusColourBands) {
  struct Case {
    int status;
    const char* colour;
  } cases[] = {{0, color::dim},      {199, color::dim},    {200, color::ok},   {299, color::ok},
               {300, color::accent}, {399, color::accent}, {400, color::warn}, {499, color::warn},
               {500, color::error},  {503, color::error}};
  for (const auto& c : cases) {
    char status[8];
    // "%3d " pads 0 to "  0 ", matching the padded status field; below 200 is dim, then 2xx ok,
    // 3xx accent, 4xx warn, 5xx and up error.
    std::snprintf(status, sizeof status, "%3d ", c.status);
    std::string line = logLine(entry("GET", "/", c.status), 0, 100);
    EXPECT_NE(line.find(std::string(" ") + c.colour + status + color::dim), std::string::npos) << c.status;
  }
}

TEST(LogLine, PathWidthFillsTheScreenAndCutsOnlyPastIt) {
  struct Case {
    int width, nameWidth, pathWidth;
  } cases[] = {{100, 0, 61}, {100, 8, 52}, {100, -3, 61}, {40, 0, 12}, {40, 8, 12}, {51, 0, 12}, {52, 0, 13}};
  for (const auto& c : cases) {
    std::string exact = "/" + std::string(size_t(c.pathWidth) - 1, 'p');
    std::string line = visible(logLine(entry("GET", exact), c.nameWidth, c.width));
    EXPECT_NE(line.find(" " + exact + " "), std::string::npos) << c.width << "/" << c.nameWidth;
    // Where the floor of 12 applies the line can be wider than the screen, so the exact-width
    // check runs only above it.
    if (c.pathWidth > 12) {
      EXPECT_EQ(codePoints(line), size_t(c.width)) << line;
    }

    // One character over: the path keeps its first width-1 characters plus an ellipsis, so the q
    // never shows.
    std::string longer = exact + "q";
    line = visible(logLine(entry("GET", longer), c.nameWidth, c.width));
    EXPECT_NE(line.find(" " + exact.substr(0, exact.size() - 1) + "… "), std::string::npos)
        << c.width << "/" << c.nameWidth;
    EXPECT_EQ(line.find('q'), std::string::npos);
  }
}

TEST(LogLine, EmptyMethodHidesThePathAndNoNameColumnWithoutWidth) {
  // An empty method prints "-" in the method column and hides the path behind "-"; a zero duration
  // shows "-" and a zero size nothing.
  LogEntry e = entry("", "/secret");
  e.dur = 0;
  e.size = 0;
  std::string line = visible(logLine(e, 0, 100));
  EXPECT_EQ(line, "  09:05:07 -       " + padRight("-", 61) + " 200 -       ");
  EXPECT_EQ(line.find("web"), std::string::npos);
}

TEST(LogLine, ControlCharactersFromTheWireAreEscaped) {
  // ESC in the path comes out as the text \x1b, so it cannot clear the screen; the BEL in the
  // tunnel name is gone as a raw byte too.
  LogEntry e = entry("GET", "/a\033[2Jb");
  e.tunnel = "w\x07";
  std::string line = logLine(e, 4, 100);
  EXPECT_EQ(line.find('\x07'), std::string::npos);
  EXPECT_EQ(line.find("\033[2J"), std::string::npos);
  EXPECT_NE(line.find("/a\\x1b[2Jb"), std::string::npos);
}

TEST(ShortDur, Table) {
  struct Case {
    Nanos d;
    const char* want;
  } cases[] = {
      {0, "-"},
      {-5, "-"},
      {1, "0.0ms"},
      {3'249'999, "3.2ms"},
      {9'999'999, "10.0ms"},
      {10 * kMillisecond, "10ms"},
      {250 * kMillisecond + 999'999, "250ms"},
      {999 * kMillisecond, "999ms"},
      {kSecond, "1.00s"},
      {1'500'000'000, "1.50s"},
      {59'999'000'000, "60.00s"},
      {60 * kSecond, "1m00s"},
      {61'500'000'000, "1m01s"},
      {125 * kSecond, "2m05s"},
      {7200 * kSecond, "120m00s"},
  };
  // Zero or less shows "-"; under 10 ms one rounded decimal (9.999999 gives 10.0ms), then whole
  // cut milliseconds, then two decimals of seconds up to 60.00s, then minutes and two-digit
  // seconds with no hour unit.
  for (const auto& c : cases) EXPECT_EQ(shortDur(c.d), c.want) << c.d;
}

TEST(ShortBytes, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, ""},
      {-1, ""},
      {1, "1B"},
      {512, "512B"},
      {999, "999B"},
      {1000, "1.0kB"},
      {1250, "1.2kB"},
      {1350, "1.4kB"},
      {1500, "1.5kB"},
      {999'999, "1000.0kB"},
      {1'000'000, "1.0MB"},
      {2'250'000, "2.2MB"},
      {1'500'000'000, "1500.0MB"},
  };
  // Zero or less gives an empty string; under 1000 plain bytes; then powers of 1000 with one
  // decimal. The unit is chosen before rounding, so 999999 reads 1000.0kB, and 1250 gives 1.2kB
  // while 1350 gives 1.4kB.
  for (const auto& c : cases) EXPECT_EQ(shortBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace quarvel
