#pragma once
// One dashboard frame, composed from a copy of the agent state, a metrics snapshot and the
// screen size. Pure: nothing here touches App or the terminal.
#include <functional>
#include <string>
#include <vector>

#include "state/metrics.h"

namespace quarvel {

// One tunnel as the dashboard shows it.
struct row {
  std::string name;
  std::string url;
  std::string note;    // shown instead of the URL when not empty
  std::string target;  // local target address
};

// What a frame needs from App, copied in one locked step.
struct DashState {
  bool sshUp = false;
  std::string sshNote;
  std::string inspector;  // the inspector's address, when it is on
  std::string logNote;    // why the event log could not be written
  std::vector<row> rows;
  int hbInterval = 10;
  std::string hbLabel;
  std::string latestVersion;
  std::string cmdline;
  std::string updateNote;
  bool updating = false;
};

// Tells whether a local target answers; called once per row without a note, in order.
using Probe = std::function<bool(const std::string& target)>;

// Header, link line, the forwarding list with its rows.
std::vector<std::string> topBlock(const DashState& st, const Probe& probe);
// The whole frame, ready for one write: the top block (completed with the statistics),
// the newest log lines that fit, filler and the footer.
std::string composeFrame(const DashState& st, std::vector<std::string> top, const MetricsSnapshot& snap,
                         int width, int height);

}  // namespace quarvel
