/*
 * Sets up a run's optional event log and inspector from the environment. open creates the log and
 * the logging event sink. begin starts the inspector, builds the capture hub, emits the start
 * event and hooks both into app. end writes the stop event and closes everything once; if end
 * never ran, the destructor closes without a stop event.
 */
#include "cmd/inspection.h"

#include "config/config.h"
#include "inspect/inspect_address.h"
#include "inspect/log_events.h"
#include "state/app.h"
#include "state/version.h"
#include "update/version.h"

namespace quarvel {

namespace {

constexpr auto kLogWriteLimit = std::chrono::seconds(1);

}  // namespace

Result<std::unique_ptr<Inspection>> Inspection::open(App& app) {
  std::unique_ptr<Inspection> in(new Inspection());
  std::string where = envOr("QUARVEL_LOG");
  if (where.empty()) return Result<std::unique_ptr<Inspection>>(std::move(in));
  EventLog::Options options;
  options.secrets = {app.cfg.token};
  options.onError = [&app](const std::string& text) {
    MutexLock lock(app.mu);
    app.logNote = text;
  };
  Result<std::shared_ptr<EventLog>> log = EventLog::open(where, std::move(options));
  if (!log.ok()) return log.error();
  in->log_ = log.value();
  // The event sink gets a predicate telling whether a version is newer than this agent's.
  in->events_ = std::make_unique<LoggedEvents>(in->log_, [](const std::string& v) { return isNewer(v, agentVersion); });
  return Result<std::unique_ptr<Inspection>>(std::move(in));
}

Inspection::~Inspection() {
  if (ended_) return;
  if (log_) log_->close(kLogWriteLimit);
  if (inspector_) inspector_->stop();
}

Error Inspection::begin(App& app, const std::vector<std::string>& args) {
  Error err;
  if (std::string want = envOr("QUARVEL_INSPECT"); !want.empty()) {
    Result<InspectAddress> where = parseInspectAddress(want);
    if (where.ok()) {
      // With the inspector, the hub keeps exchanges in a store and also feeds the log if one is
      // open; with only a log, it has no store.
      hub_ = std::make_shared<CaptureHub>(std::make_shared<ExchangeStore>(), log_);
      inspector_ = std::make_unique<Inspector>(hub_);
      err = inspector_->start(where.value());
      if (err.ok()) app.inspector = inspector_->address();
    } else {
      err = where.error();
    }
  } else if (log_) {
    hub_ = std::make_shared<CaptureHub>(nullptr, log_);
  }
  // The start event goes out before the error check, so a failed inspector still leaves a start
  // line in the log.
  if (log_) log_->emit(startEvent(agentVersion, args, app.inspector));
  if (!err.ok()) return err;
  if (events_) app.events = events_.get();
  if (hub_) app.taps = captureTaps(hub_);
  return {};
}

void Inspection::flush() {
  if (log_) log_->flush(kLogWriteLimit);
}

void Inspection::end(int status, const std::string& reason) {
  // ended_ makes end run once and stops the destructor from closing again.
  if (ended_) return;
  ended_ = true;
  if (log_) {
    log_->emit(stopEvent(status, reason));
    log_->close(kLogWriteLimit);
  }
  if (inspector_) inspector_->stop();
}

}  // namespace quarvel
