/*
 * Builds one dashboard frame as a single string of text and terminal escape sequences. topBlock
 * renders the command line, the link line and the tunnel rows, calling the probe for each row
 * without a note. composeFrame then appends the statistics block and works out how many log lines
 * fit between that block and the footer. It writes every line clipped to the screen width and
 * erased to its end. The frame starts by homing the cursor and ends by clearing below it, so each
 * frame overwrites the last one in place instead of scrolling.
 */
#include "ui/frame.h"

#include <cstdio>

#include "state/palette.h"
#include "state/text.h"
#include "state/version.h"
#include "ui/format.h"
#include "update/version.h"

namespace quarvel {
namespace {

// Joins the pieces in order; used throughout to wrap a piece of text between a colour sequence and
// the return to color::text.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The link's state, then what was turned on beside the tunnels: where the inspector is, and
// whether the event log failed.
std::string linkLine(const DashState& st) {
  std::string line;
  if (st.sshUp) {
    line = cat({color::ok, "✓ tunnel online", color::text});
  } else {
    // An empty note reads as "connecting"; the note goes through escapeControls, like every
    // outside string shown here, before it reaches the terminal.
    std::string note = st.sshNote.empty() ? "connecting" : escapeControls(st.sshNote);
    line = cat({color::error, "↻ ", note, color::text});
  }
  if (!st.inspector.empty()) line += cat({color::dim, "  inspector http://", st.inspector, color::text});
  if (!st.logNote.empty()) line += cat({color::warn, "  ! ", escapeControls(st.logNote), color::text});
  return line;
}

// The fixed widths match the header built in composeFrame: "connections" plus three spaces is 14
// columns, so 14 blanks put the total under "ttl". The other values follow at 7, 7, 8, 8 and 8
// columns, and the rates show two decimals.
std::string statsValues(const MetricsSnapshot& snap) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s              %-7lld %-7lld %-8.2f %-8.2f ", color::text,
                static_cast<long long>(snap.total), static_cast<long long>(snap.open), snap.rate1,
                snap.rate5);
  return cat({buf, padRight(shortDur(snap.p50), 8), " ", shortDur(snap.p90), color::text});
}

// Returns an empty line when there is nothing to say. An update error note wins over an update in
// progress, which wins over a newer version; with updating set and a note present, only the note
// shows.
std::string updateLine(const DashState& st) {
  if (!st.updateNote.empty()) return cat({color::error, escapeControls(st.updateNote), color::text});
  std::string latest = escapeControls(st.latestVersion);
  if (st.updating) return cat({color::warn, "updating to ", latest, "…", color::text});
  if (isNewer(st.latestVersion, agentVersion)) {
    return cat({color::warn, "update available: ", latest, color::dim, "  (Ctrl+U to update)", color::text});
  }
  return "";
}

// Five lines in all, the update line possibly empty; composeFrame counts every one of them when
// sizing the log room.
std::vector<std::string> footer(const DashState& st) {
  return {
      "",
      cat({color::dim, "heartbeat every ", std::to_string(st.hbInterval), "s · last ", color::text,
           st.hbLabel}),
      updateLine(st),
      "",
      cat({color::dim, "Ctrl+C to stop ", color::accent, "▊", color::text}),
  };
}

// Only the newest lines that fit in the log room stay.
std::vector<std::string> logLines(const DashState& st, const MetricsSnapshot& snap, int width, size_t room) {
  // With no entries, a single placeholder line is returned whatever the room.
  if (snap.log.empty()) return {cat({color::dim, "  waiting for the first request…", color::text})};
  int nameWidth = 0;
  // Names are aligned only when there are two or more rows; with one row nameWidth stays 0. The
  // width is the byte length of the escaped name.
  if (st.rows.size() >= 2) {
    for (const auto& r : st.rows) nameWidth = std::max(nameWidth, int(escapeControls(r.name).size()));
  }
  // Index of the first entry kept: 50 entries with room 20 keep entries 30 to 49, while 10 entries
  // with room 20 are all kept.
  size_t first = snap.log.size() > room ? snap.log.size() - room : 0;
  std::vector<std::string> lines;
  lines.reserve(snap.log.size() - first);
  for (size_t i = first; i < snap.log.size(); ++i) lines.push_back(logLine(snap.log[i], nameWidth, width));
  return lines;
}

// The line cut to `width` columns (a code point each; colour sequences take none): a longer
// one, such as a long link note, would wrap and scroll the whole frame up.
std::string clipped(const std::string& line, int width) {
  int cols = 0;
  for (size_t i = 0; i < line.size();) {
    // A CSI sequence (ESC then '[') is skipped through its final byte in 0x40–0x7E, and none of
    // its bytes count as a column.
    if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
      ++i;
      continue;
    }
    // A column is counted at each byte that is not a UTF-8 continuation byte (10xxxxxx). When a
    // code point would become column width+1, the line is cut before it and color::text is
    // appended so no style is left open. With width 3, "abcd" gives "abc" plus that reset.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
      if (cols == width) return line.substr(0, i) + color::text;
      ++cols;
    }
    ++i;
  }
  return line;
}

// The background colour comes first so the whole line is painted. Erasing to the end of the line
// removes what a longer line of the previous frame left behind.
void appendLine(std::string& frame, const std::string& line, int width, bool last = false) {
  frame += color::background;
  frame += clipped(line, width);
  frame += last ? "\033[K" : "\033[K\r\n";
}

}  // namespace

// A row with a note gives one line with the note in the error colour and is not probed. Any other
// row gives two lines, its URL and then its target with the probe's answer, so the probe runs once
// per such row, in row order.
std::vector<std::string> topBlock(const DashState& st, const Probe& probe) {
  std::vector<std::string> top = {
      cat({color::accent, "$ ", color::text, st.cmdline, " ", color::dim, "v", agentVersion, color::text}),
      linkLine(st),
      "",
      cat({color::dim, "forwarding", color::text}),
  };
  for (const auto& r : st.rows) {
    std::string name = escapeControls(r.name);
    if (!r.note.empty()) {
      top.push_back(cat({color::dim, "  ", name, " ", color::error, escapeControls(r.note), color::text}));
      continue;
    }
    top.push_back(cat({color::dim, "  ", name, " ", color::warn, escapeControls(r.url), color::text}));
    std::string state = probe(r.target) ? cat({color::ok, "ok", color::text})
                                        : cat({color::dim, "not responding", color::text});
    top.push_back(cat({color::dim, "      → ", escapeControls(r.target), " ", state}));
  }
  return top;
}

// top is taken by value and grows by the six statistics lines, so the room computed below already
// subtracts them.
std::string composeFrame(const DashState& st, std::vector<std::string> top, const MetricsSnapshot& snap,
                         int width, int height) {
  top.push_back("");
  char stats[128];
  std::snprintf(stats, sizeof stats, "%sconnections%s   %-7s %-7s %-8s %-8s %-8s %s", color::dim, color::text,
                "ttl", "opn", "rt1", "rt5", "p50", "p90");
  top.push_back(stats);
  top.push_back(statsValues(snap));
  top.push_back("");
  top.push_back(cat({color::dim, "requests", color::text}));

  std::vector<std::string> foot = footer(st);
  // The sum is computed in long so a small height goes negative instead of wrapping, and at least
  // one log line always stays. With height 30, top 12 and footer 5, the room is 13.
  long room = long(height) - long(top.size()) - long(foot.size());
  if (room <= 0) room = 1;
  std::vector<std::string> log = logLines(st, snap, width, size_t(room));

  // Cursor home: each frame is drawn over the previous one from the top-left corner.
  std::string frame = "\033[H";
  frame.reserve(256 * (top.size() + log.size() + foot.size()));
  for (const auto& l : top) appendLine(frame, l, width);
  for (const auto& l : log) appendLine(frame, l, width);
  // Blank lines push the footer to the bottom row. A negative height counts as zero, and content
  // already as high as the screen gets no filler.
  for (size_t n = top.size() + log.size() + foot.size(); n < size_t(std::max(height, 0)); ++n) {
    appendLine(frame, "", width);
  }
  // The last line has no line end: a frame as high as the screen must not scroll it.
  for (size_t i = 0; i < foot.size(); ++i) appendLine(frame, foot[i], width, i + 1 == foot.size());
  frame += color::background;
  // Clears from the cursor to the end of the screen, removing whatever a taller earlier frame left
  // below.
  frame += "\033[J";
  return frame;
}

}  // namespace quarvel
