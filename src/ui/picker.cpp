#include "ui/picker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "state/app.h"
#include "state/palette.h"
#include "state/text.h"
#include "ui/terminal.h"

namespace quarvel {
namespace {

constexpr const char* kHeader =
    "\r\033[38;5;44m?\033[0m Select endpoints for this device "
    "\033[38;5;245m(↑↓ move · space toggle · enter start · q quit)\033[0m\033[K\r\n\033[K\r\n";

bool selectable(const pickItem& it) { return it.pinnedTo.empty(); }

std::string hostOf(const remoteEndpoint& e) { return e.LocalHost.empty() ? "localhost" : e.LocalHost; }

void moveCursor(PickerState& st, int step) {
  for (long i = long(st.cursor) + step; i >= 0 && i < long(st.items.size()); i += step) {
    if (selectable(st.items[size_t(i)])) {
      st.cursor = size_t(i);
      return;
    }
  }
}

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

void say(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void sayAndExit(const std::string& s, int status) {
  say(s);
  std::exit(status);
}

std::shared_ptr<Tunnel> tunnelFor(const remoteEndpoint& e) {
  auto t = std::make_shared<Tunnel>();
  t->name = e.Slug;
  t->slug = e.Slug;
  t->localHost = hostOf(e);
  t->localPort = e.LocalPort;
  return t;
}

// The available endpoints whose slug was chosen, in the order of the available list.
std::vector<remoteEndpoint> chosen(const std::vector<remoteEndpoint>& available,
                                   const std::vector<std::string>& slugs) {
  std::vector<remoteEndpoint> out;
  for (const auto& e : available) {
    if (std::find(slugs.begin(), slugs.end(), e.Slug) != slugs.end()) out.push_back(e);
  }
  return out;
}

}  // namespace

std::vector<pickItem> pickerItems(const std::vector<remoteEndpoint>& endpoints) {
  bool nonePinned = std::none_of(endpoints.begin(), endpoints.end(), [](const auto& e) { return e.Pinned; });
  std::vector<pickItem> items;
  for (const auto& e : endpoints) {
    items.push_back({e.Slug, localTarget(hostOf(e), e.LocalPort), e.PinnedTo, e.Pinned || nonePinned});
  }
  return items;
}

void resetCursor(PickerState& st) {
  st.cursor = size_t(std::find_if(st.items.begin(), st.items.end(), selectable) - st.items.begin());
}

PickKey pickerKey(PickerState& st, std::string_view read) {
  if (read.size() == 3 && read == "\033[A") read = "k";
  if (read.size() == 3 && read == "\033[B") read = "j";
  if (read.size() != 1) return PickKey::none;
  switch (read[0]) {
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
  if (!st.firstRender) frame = "\033[" + std::to_string(st.items.size() + 2) + "A";
  st.firstRender = false;
  frame += kHeader;
  for (size_t i = 0; i < st.items.size(); ++i) frame += itemLine(st.items[i], i == st.cursor);
  return frame;
}

Result<Picked> runPicker(std::vector<pickItem> items) {
  struct termios saved;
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

void pickTunnels(App& app, bool select) {
  if (select && !isInteractive()) sayAndExit("quarvel select needs an interactive terminal\n", 1);
  std::vector<remoteEndpoint> all = fetchEndpoints(app, true);

  std::vector<remoteEndpoint> available, pinned;
  for (const auto& e : all) {
    if (e.PinnedTo.empty()) available.push_back(e);
    if (e.Pinned) pinned.push_back(e);
  }
  if (available.empty()) {
    sayAndExit("All reserved endpoints are pinned to other devices.\nManage pins in the dashboard (" +
                   std::string(color::accent) + app.cfg.api + "/endpoints" + color::reset + ") or run " +
                   color::warn + "quarvel http <port>" + color::reset + "\n",
               1);
  }

  std::vector<remoteEndpoint> run;
  if (select || (pinned.empty() && isInteractive())) {
    Result<Picked> picked = runPicker(pickerItems(all));
    if (!picked.ok()) sayAndExit(std::string(color::error) + picked.error().text() + color::reset + "\n", 1);
    const Picked& p = picked.value();
    if (!p.confirmed) sayAndExit("aborted\n", 0);
    if (Error err = pinEndpoints(app, p.slugs); !err.ok()) {
      say(std::string(color::warn) + "!" + color::reset +
          " could not save the selection: " + escapeControls(err.text()) + "\n");
    }
    run = chosen(available, p.slugs);
    if (run.empty()) sayAndExit("Nothing selected — nothing to run.\n", 0);
  } else {
    run = pinned.empty() ? available : pinned;
  }
  for (const auto& e : run) app.tunnels.push_back(tunnelFor(e));
}

}  // namespace quarvel
