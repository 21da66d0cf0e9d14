#pragma once
// The event log: one JSON object per line, written by a thread of its own so that no caller
// (the relay loop, the dashboard) ever waits for the disk. The queue is bounded in events and
// in bytes (an exchange's path alone may be 80 KiB); events that find it full are dropped and
// counted, and a later "dropped" line says how many.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/error.h"

namespace quarvel {

// One event: its name and its fields, in the order they are written after "time" and "event".
struct LogEvent {
  explicit LogEvent(std::string name, nlohmann::ordered_json f = nlohmann::ordered_json::object())
      : event(std::move(name)), fields(std::move(f)) {}

  std::string event;
  nlohmann::ordered_json fields;
  // Adds fields on the writer thread, so that a busy caller (the relay) only copies values.
  std::function<void(nlohmann::ordered_json& fields)> later;
  size_t laterBytes = 0;  // what `later` holds, as the queue counts it
};

class EventLog {
 public:
  static constexpr size_t kQueueLimit = 1024;
  static constexpr size_t kQueueBytes = 4 * 1024 * 1024;

  struct Options {
    // Texts that never reach the log (the authtoken); each is replaced where it appears.
    std::vector<std::string> secrets;
    // Called once, on the writer thread, at the first failed write, and never after close()
    // has returned. Later failures are only counted as dropped events.
    std::function<void(const std::string& text)> onError;
  };

  // "-" writes to standard error; anything else is a file, appended to and created with mode
  // 0600 (a removed file is created again at the next write).
  static Result<std::shared_ptr<EventLog>> open(const std::string& where, Options options);
  // Writes to fd, which it owns from now on. path, when given, is where fd was opened.
  EventLog(int fd, std::string path, Options options);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Never waits for the writer.
  void emit(LogEvent e);
  // Waits until what was emitted so far has been written (or failed to be), at most `limit`;
  // false when the time ran out.
  bool flush(std::chrono::milliseconds limit);
  // Writes what is queued and ends the writer; false when it was still busy after `limit`
  // (a stuck standard error, say): it is then left to finish on its own.
  bool close(std::chrono::milliseconds limit = std::chrono::seconds(1));

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread writer_;
};

// The four header fields whose values never appear in the log, compared without case.
bool isSecretHeader(std::string_view name);
// Replaces, everywhere in j: values of secret header fields (object keys, and [name, value]
// pairs), the given secret texts, and the rest of a line after "Authorization:" and the like.
void redactSecrets(nlohmann::ordered_json& j, const std::vector<std::string>& secrets);

}  // namespace quarvel
