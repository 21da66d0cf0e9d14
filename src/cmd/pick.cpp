/*
 * Builds the tunnel list when no single port was given. pickTunnels fetches every reserved
 * endpoint and sorts them into those pinned to no other device (available) and those marked
 * Pinned. Then it either runs one of those sets directly, or shows the picker, saves its choice as
 * pins and runs the chosen endpoints. Any way out that cannot run returns an EarlyEnd with the
 * text to print and the exit status.
 */
#include "cmd/pick.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cmd/wiring.h"
#include "state/app.h"
#include "state/palette.h"
#include "state/text.h"
#include "ui/picker.h"
#include "ui/terminal.h"

namespace quarvel {
namespace {

std::string colored(const char* color, const std::string& text) { return color + text + color::reset; }

void print(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// The run ends with status after s is printed.
EarlyEnd endWith(const std::string& s, int status) { return {status, s}; }

std::shared_ptr<Tunnel> tunnelFor(App& app, const remoteEndpoint& e) {
  auto t = app.newTunnel();
  t->name = e.Slug;
  t->slug = e.Slug;
  t->localHost = localHostOf(e);
  t->localPort = e.LocalPort;
  return t;
}

// The available endpoints whose slug was chosen, in the order of the available list.
std::vector<remoteEndpoint> chosen(const std::vector<remoteEndpoint>& available,
                                   const std::vector<std::string>& slugs) {
  std::vector<remoteEndpoint> out;
  for (const auto& e : available) {
    // The picker lists all endpoints, but only available ones can run, so a chosen slug that is
    // pinned to another device is dropped here.
    if (std::find(slugs.begin(), slugs.end(), e.Slug) != slugs.end()) out.push_back(e);
  }
  return out;
}

// The endpoints the picker may offer and run, or how the run ends when there are none.
std::optional<EarlyEnd> runChosen(App& app, const std::vector<remoteEndpoint>& all,
                             const std::vector<remoteEndpoint>& available, std::vector<remoteEndpoint>& run) {
  Result<Picked> picked = runPicker(pickerItems(all));
  if (!picked.ok()) return endWith(colored(color::error, picked.error().text()) + "\n", 1);
  const Picked& p = picked.value();
  if (!p.confirmed) return endWith("aborted\n", 0);
  // A failed pin save is only a warning; the chosen endpoints still run this time.
  if (Error err = pinEndpoints(apiTarget(app), p.slugs); !err.ok()) {
    print(std::string(color::warn) + "!" + color::reset + " could not save the selection: " +
          escapeControls(err.text()) + "\n");
  }
  run = chosen(available, p.slugs);
  // Confirming with nothing selected ends with status 0, the same as aborting.
  if (run.empty()) return endWith("Nothing selected — nothing to run.\n", 0);
  return std::nullopt;
}

}  // namespace

std::string endpointListFailure(const Result<std::vector<remoteEndpoint>>& list, const std::string& api) {
  // Empty text means the list can be used; a fetch error or an empty list gives the text to print.
  if (!list.ok()) return colored(color::error, escapeControls(list.error().text())) + "\n";
  if (!list.value().empty()) return "";
  return "No reserved endpoints yet.\n\nCreate one in the dashboard (" + colored(color::accent, api + "/endpoints") +
         ")\nor tunnel a port right away: " + colored(color::warn, "quarvel http 3000") + "\n";
}

std::optional<EarlyEnd> pickTunnels(App& app, bool select) {
  // Explicit select needs a terminal for the picker; without one the run ends with status 1.
  if (select && !isInteractive()) return endWith("quarvel select needs an interactive terminal\n", 1);
  Result<std::vector<remoteEndpoint>> listed = listEndpoints(apiTarget(app), true);
  if (std::string failure = endpointListFailure(listed, app.cfg.api); !failure.empty()) return endWith(failure, 1);
  const std::vector<remoteEndpoint>& all = listed.value();

  std::vector<remoteEndpoint> available, pinned;
  for (const auto& e : all) {
    // The two checks are independent, so one endpoint can land in both lists.
    if (e.PinnedTo.empty()) available.push_back(e);
    if (e.Pinned) pinned.push_back(e);
  }
  if (available.empty()) {
    return endWith("All reserved endpoints are pinned to other devices.\nManage pins in the dashboard (" +
                   colored(color::accent, app.cfg.api + "/endpoints") + ") or run " +
                   colored(color::warn, "quarvel http <port>") + "\n",
               1);
  }

  std::vector<remoteEndpoint> run;
  // Example: without select and with two endpoints marked Pinned, those two run with no picker;
  // with none pinned on a non-interactive terminal, every available endpoint runs.
  if (select || (pinned.empty() && isInteractive())) {
    if (std::optional<EarlyEnd> end = runChosen(app, all, available, run)) return end;
  } else {
    run = pinned.empty() ? available : pinned;
  }
  for (const auto& e : run) app.tunnels.push_back(tunnelFor(app, e));
  return std::nullopt;
}

}  // namespace quarvel
