/*
 * Builds the dashboard's request-log lines and their duration and byte-count texts; tunnel name,
 * method and path pass through safeText, and each numeric piece is formatted through sprint.
 */
#include "ui/format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "state/palette.h"
#include "state/text.h"

namespace quarvel {
namespace {

// Formats into a 64-byte stack buffer first; when snprintf reports a longer result n, a string of
// exactly n bytes is made and printed again with room for the terminator.
template <typename... A>
std::string sprint(const char* fmt, A... args) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return {};
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string out(size_t(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// escapeControls with a fast path for the usual printable-ASCII text: log lines are built
// by the hundred every second.
std::string safeText(std::string_view s) {
  bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  return plain ? std::string(s) : escapeControls(s);
}

// Anything below 200, including a zero status, is dimmed; 2xx shows as ok.
const char* statusColor(int status) {
  if (status >= 500) return color::error;
  if (status >= 400) return color::warn;
  if (status >= 300) return color::accent;
  if (status < 200) return color::dim;
  return color::ok;
}

std::string clockTime(const TimePoint& at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at.wall);
  std::tm tm{};
  localtime_r(&t, &tm);
  return sprint("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string logLine(LogEntry e, int nameWidth, int width) {
  std::string nameCol = nameWidth > 0 ? padRight(safeText(e.tunnel), nameWidth) + " " : "";

  std::string right = statusColor(e.status);
  right += sprint("%3d", e.status);
  right += " ";
  right += color::dim;
  right += padRight(shortDur(e.dur), 7);
  right += " ";
  right += shortBytes(e.size);
  right += color::text;

  // 39 columns are kept for the clock, method, status, duration and size; the path gets at least
  // 12 even when that makes the line wider than width.
  int pathWidth = width - int(nameCol.size()) - 39;
  if (pathWidth < 12) pathWidth = 12;

  std::string method = "-", path = "-";
  if (!e.method.empty()) {
    method = safeText(e.method);
    path = safeText(e.path);
  }
  // A long path keeps its first pathWidth - 1 bytes and ends in an ellipsis.
  if (path.size() > size_t(pathWidth)) path = path.substr(0, size_t(pathWidth) - 1) + "…";

  std::string line;
  line.reserve(128 + nameCol.size() + path.size());
  line += color::dim;
  line += "  ";
  line += clockTime(e.at);
  line += " ";
  line += color::text;
  line += nameCol;
  line += color::accent;
  line += padRight(method, 7);
  line += " ";
  line += color::text;
  line += padRight(path, pathWidth);
  line += " ";
  line += right;
  return line;
}

std::string shortDur(Nanos d) {
  if (d <= 0) return "-";
  if (d < 10 * kMillisecond) return sprint("%.1fms", double(d) / 1e6);
  if (d < kSecond) return sprint("%lldms", static_cast<long long>(d / kMillisecond));
  if (d < 60 * kSecond) {
    // Whole seconds and the nanosecond remainder are converted apart, e.g. 1,504,000,000 ns gives
    // 1.504 and prints 1.50s.
    double secs = double(d / kSecond) + double(d % kSecond) / 1e9;
    return sprint("%.2fs", secs);
  }
  long long secs = d / kSecond;
  // For example, 125 s gives 2m05s.
  return sprint("%lldm%02llds", secs / 60, secs % 60);
}

std::string shortBytes(int64_t n) {
  // Zero or negative sizes, as for a bodyless response, show as an empty column.
  if (n <= 0) return "";
  if (n < 1000) return sprint("%lldB", static_cast<long long>(n));
  if (n < 1000000) return sprint("%.1fkB", double(n) / 1000);
  return sprint("%.1fMB", double(n) / 1000000);
}

}  // namespace quarvel
