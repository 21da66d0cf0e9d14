#pragma once
// The inspector and the event log of one run, as QUARVEL_INSPECT and QUARVEL_LOG ask for them.
// With neither, nothing runs and the relays capture nothing.
#include <memory>
#include <string>
#include <vector>

#include "inspect/capture_hub.h"
#include "inspect/event_log.h"
#include "inspect/inspector.h"
#include "state/error.h"
#include "state/events.h"

namespace quarvel {

struct App;

class Inspection {
 public:
  // Opens the event log when QUARVEL_LOG names one; an error when it cannot be opened. The
  // authtoken of app never reaches the log, and a failed write shows in app's logNote.
  static Result<std::unique_ptr<Inspection>> open(App& app);
  ~Inspection();  // ends the run's log if end() was not called
  Inspection(const Inspection&) = delete;
  Inspection& operator=(const Inspection&) = delete;

  // Starts the inspector when QUARVEL_INSPECT asks for it, logs "start" with the command
  // line's arguments, and hooks both into app: its events, its relays' taps and the address
  // the dashboard shows. An error when the inspector cannot run.
  Error begin(App& app, const std::vector<std::string>& args);
  // Writes out what the log has queued (bounded), before the process image is replaced.
  void flush();
  // The run ends with status; reason is what the agent printed when it could not run. The
  // log's last line, written out, and the inspector stopped.
  void end(int status, const std::string& reason = "");

 private:
  Inspection() = default;

  std::shared_ptr<EventLog> log_;
  std::unique_ptr<AgentEvents> events_;
  std::shared_ptr<CaptureHub> hub_;
  std::unique_ptr<Inspector> inspector_;
  bool ended_ = false;
};

}  // namespace quarvel
