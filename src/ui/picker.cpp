/*
 * Shows an interactive checklist of endpoints on the terminal. runPicker puts standard input into
 * raw mode, hides the cursor and draws the list through renderPicker. Each read of input then goes
 * to pickerKey, which moves the cursor or toggles a check in PickerState and reports abort or
 * confirm, and the list is redrawn over itself. Items pinned to another device are shown, but the
 * cursor skips them and they cannot be toggled. Every exit taken after raw mode went on restores
 * the saved mode, shows the cursor and ends the line.
 */
#include "ui/picker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "state/palette.h"
#include "state/text.h"
#include "state/tunnel.h"
#include "ui/terminal.h"

namespace quarvel {
namespace {

// Two lines, the prompt and a blank one, each erased to its end; renderPicker counts them in its
// "+ 2" when moving back up.
constexpr const char* kHeader =
    "\r\033[38;5;44m?\033[0m Select endpoints for this device "
    "\033[38;5;245m(↑↓ move · space toggle · enter start · q quit)\033[0m\033[K\r\n\033[K\r\n";

bool selectable(const pickItem& it) { return it.pinnedTo.empty(); }

// Walks from the cursor in the step's direction to the nearest selectable item, and the cursor
// stays put when there is none that way. With items free, pinned and free, cursor 0 and step +1,
// the cursor lands on 2.
void moveCursor(PickerState& st, int step) {
  for (long i = long(st.cursor) + step; i >= 0 && i < long(st.items.size()); i += step) {
    if (selectable(st.items[size_t(i)])) {
      st.cursor = size_t(i);
      return;
    }
  }
}

// Lines end in CR LF because raw mode turns off output processing, so a bare line feed would not
// return to column 0.
std::string itemLine(const pickItem& it, bool underCursor) {
  std::string line = underCursor ? std::string(color::accent) + "▸ " + color::reset : "  ";
  std::string slug = padRight(escapeControls(it.slug), 14);
  if (!it.pinnedTo.empty()) {
    line +=
        std::string(color::dim) + "[-] " + slug + " pinned to " + escapeControls(it.pinnedTo) + color::reset;
  } else if (it.checked) {
    line += std::string(color::ok) + "[x]" + color::reset + " " + slug + " " + color::dim + "→ " +
            escapeControls(it.target) + color::reset;
  } else {
    line += "[ ] " + slug + " " + color::dim + "→ " + escapeControls(it.target) + color::reset;
  }
  return line + "\033[K\r\n";
}

}  // namespace

std::vector<pickItem> pickerItems(const std::vector<remoteEndpoint>& endpoints) {
  // When nothing is pinned to this device every item starts checked; otherwise only the items
  // pinned here do.
  bool nonePinned = std::none_of(endpoints.begin(), endpoints.end(), [](const auto& e) { return e.Pinned; });
  std::vector<pickItem> items;
  for (const auto& e : endpoints) {
    items.push_back({e.Slug, localTarget(localHostOf(e), e.LocalPort), e.PinnedTo, e.Pinned || nonePinned});
  }
  return items;
}

void resetCursor(PickerState& st) {
  // With no selectable item, find_if yields end and the cursor becomes items.size(). No line is
  // then marked, and space toggles nothing.
  st.cursor = size_t(std::find_if(st.items.begin(), st.items.end(), selectable) - st.items.begin());
}

PickKey pickerKey(PickerState& st, std::string_view read) {
  // Up and down arrows arrive as three-byte sequences and map onto k and j. Any other read longer
  // than one byte, such as several keys or a paste, is ignored.
  if (read.size() == 3 && read == "\033[A") read = "k";
  if (read.size() == 3 && read == "\033[B") read = "j";
  if (read.size() != 1) return PickKey::none;
  switch (read[0]) {
    // Raw mode turns off signal keys, so Ctrl+C arrives here as byte 3; 27 is a lone Escape. Enter
    // may come as 13 or 10.
    case 3:
    case 27:
    case 'q':
      return PickKey::abort;
    case 13:
    case 10:
      return PickKey::confirm;
    case ' ':
      if (st.cursor < st.items.size() && selectable(st.items[st.cursor])) {
        st.items[st.cursor].checked = !st.items[st.cursor].checked;
      }
      break;
    case 'k':
      moveCursor(st, -1);
      break;
    case 'j':
      moveCursor(st, +1);
      break;
  }
  return PickKey::none;
}

std::string renderPicker(PickerState& st) {
  std::string frame;
  // Moves up over the items plus the two header lines of the last frame so this frame overwrites
  // it.
  if (!st.firstRender) frame = "\033[" + std::to_string(st.items.size() + 2) + "A";
  st.firstRender = false;
  frame += kHeader;
  for (size_t i = 0; i < st.items.size(); ++i) frame += itemLine(st.items[i], i == st.cursor);
  return frame;
}

Result<Picked> runPicker(std::vector<pickItem> items) {
  struct termios saved;
  // A failure here has changed nothing yet, so it returns without finish.
  if (Error err = enterRawMode(STDIN_FILENO, saved); !err.ok()) return err;
  auto finish = [&](Result<Picked> r) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    writeStdout("\033[?25h\r\n");
    return r;
  };

  PickerState st{std::move(items)};
  resetCursor(st);
  writeStdout("\033[?25l");
  writeStdout(renderPicker(st));
  for (;;) {
    char buf[8];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return finish(Error::sys(errno, "read /dev/stdin"));
    // End of input is reported as an error, not as an abort.
    if (n == 0) return finish(Error::msg("EOF"));
    switch (pickerKey(st, std::string_view(buf, size_t(n)))) {
      case PickKey::abort:
        return finish(Picked{});
      case PickKey::confirm: {
        Picked p{true, {}};
        for (const auto& it : st.items) {
          if (it.checked) p.slugs.push_back(it.slug);
        }
        return finish(std::move(p));
      }
      case PickKey::none:
        break;
    }
    writeStdout(renderPicker(st));
  }
}

}  // namespace quarvel
