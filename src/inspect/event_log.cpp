#include "inspect/event_log.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "inspect/exchange_json.h"
#include "inspect/quiet_thread.h"

namespace quarvel {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
constexpr std::string_view kRedacted = "[redacted]";

int openLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Where "Cookie:" or the like starts in a line; npos for none.
size_t secretFieldIn(std::string_view line, size_t& nameLen) {
  for (size_t i = 0; i < line.size(); ++i) {
    for (std::string_view name : kSecretHeaders) {
      if (i + name.size() < line.size() && line[i + name.size()] == ':' &&
          strncasecmp(line.data() + i, name.data(), name.size()) == 0) {
        nameLen = name.size();
        return i;
      }
    }
  }
  return std::string_view::npos;
}

// "Cookie: a=b" inside a text: everything after the colon up to the end of the line goes.
void redactHeaderLines(std::string& s) {
  std::string out;
  std::string_view rest = s;
  bool changed = false;
  while (!rest.empty()) {
    size_t eol = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, eol);
    size_t nameLen = 0;
    size_t at = secretFieldIn(line, nameLen);
    if (at == std::string_view::npos) {
      out.append(line);
    } else {
      out.append(line.substr(0, at + nameLen + 1));
      out.append(" ");
      out.append(kRedacted);
      changed = true;
    }
    if (eol == std::string_view::npos) break;
    out.push_back(rest[eol]);
    rest.remove_prefix(eol + 1);
  }
  if (changed) s = std::move(out);
}

void redactText(std::string& s, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + kRedacted.size())) {
      s.replace(at, secret.size(), kRedacted);
    }
  }
  redactHeaderLines(s);
}

// Roughly what a value holds, for the queue's byte budget.
size_t heldBytes(const ordered_json& j) {
  size_t n = sizeof(ordered_json);
  if (j.is_string()) {
    n += j.get_ref<const std::string&>().size();
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) n += it.key().size() + heldBytes(it.value());
  } else if (j.is_array()) {
    for (const ordered_json& item : j) n += heldBytes(item);
  }
  return n;
}

}  // namespace

bool isSecretHeader(std::string_view name) {
  for (std::string_view s : kSecretHeaders) {
    if (name.size() == s.size() && strncasecmp(name.data(), s.data(), s.size()) == 0) return true;
  }
  return false;
}

void redactSecrets(ordered_json& j, const std::vector<std::string>& secrets) {
  if (j.is_string()) {
    redactText(j.get_ref<std::string&>(), secrets);
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (isSecretHeader(it.key())) {
        it.value() = kRedacted;
      } else {
        redactSecrets(it.value(), secrets);
      }
    }
  } else if (j.is_array()) {
    bool pair = j.size() == 2 && j[0].is_string() && isSecretHeader(j[0].get_ref<const std::string&>());
    if (pair) {
      j[1] = kRedacted;
    } else {
      for (ordered_json& item : j) redactSecrets(item, secrets);
    }
  }
}

struct EventLog::State {
  struct Queued {
    std::chrono::system_clock::time_point time;
    LogEvent event;
  };

  std::mutex mu;
  std::condition_variable wake;      // an event, or the close
  std::condition_variable progress;  // a batch was handled, or the writer has ended
  std::deque<Queued> queue;
  size_t queueBytes = 0;  // roughly what the events in queue hold
  uint64_t dropped = 0;
  uint64_t queued = 0;   // events ever queued
  uint64_t handled = 0;  // of those, written or lost to a failed write
  bool closing = false;
  bool done = false;

  // Guards the error callback, so that none runs once close() has returned.
  std::mutex callbackMu;
  bool callbacksOff = false;

  // The writer thread's own.
  int fd = -1;
  std::string path;  // empty for standard error
  Options options;
  bool reported = false;

  void run();
  std::string format(Queued q) const;
  static Queued droppedEvent(uint64_t count) {
    return {std::chrono::system_clock::now(), LogEvent("dropped", {{"count", count}})};
  }
  // False when the text did not reach the file.
  bool write(const std::string& text);
  void fail(const std::string& text);
};

std::string EventLog::State::format(Queued q) const {
  ordered_json line = ordered_json::object();
  line["time"] = rfc3339Millis(q.time);
  line["event"] = q.event.event;
  if (q.event.later) q.event.later(q.event.fields);
  for (auto it = q.event.fields.begin(); it != q.event.fields.end(); ++it) {
    if (it.key() != "time" && it.key() != "event") line[it.key()] = std::move(it.value());
  }
  redactSecrets(line, options.secrets);
  return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

void EventLog::State::fail(const std::string& text) {
  if (reported) return;
  reported = true;
  std::lock_guard<std::mutex> lock(callbackMu);
  if (!callbacksOff && options.onError) options.onError(text);
}

bool EventLog::State::write(const std::string& text) {
  if (fd < 0) {
    fd = openLogFile(path);
    if (fd < 0) {
      fail("event log: " + Error::sys(errno, "open " + path).text());
      return false;
    }
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("event log: " + Error::sys(n < 0 ? errno : EIO, "write").text());
      return false;  // a partial line may be left; the count errs on the safe side
    }
    rest.remove_prefix(size_t(n));
  }
  struct stat st {};
  if (!path.empty() && fstat(fd, &st) == 0 && st.st_nlink == 0) {
    // Written into a file that no longer has a name: lost to the reader. Start a new one.
    fail("event log: " + path + " was removed");
    ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

void EventLog::State::run() {
  // Signals are blocked here (quietThread): a closed pipe on standard error fails the write
  // instead of ending the process.
  // Events lost to failed writes; the next line written says so first.
  uint64_t lost = 0;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    // Dropped events alone do not wake it: after a failed write it waits for news.
    wake.wait(lock, [&] { return !queue.empty() || closing; });
    std::deque<Queued> batch;
    batch.swap(queue);
    queueBytes = 0;
    uint64_t drops = std::exchange(dropped, 0);
    bool last = closing;
    lock.unlock();

    std::string text;
    if (lost > 0) text += format(droppedEvent(lost));
    for (Queued& q : batch) text += format(std::move(q));
    // The queue drops only while it is full, that is after every event of this batch was
    // queued: their count goes after them.
    if (drops > 0) text += format(droppedEvent(drops));
    if (text.empty() || write(text)) {
      lost = 0;
    } else {
      lost += batch.size() + drops;
    }

    lock.lock();
    handled += batch.size();
    progress.notify_all();
    if (last && queue.empty()) {
      done = true;
      if (fd >= 0) ::close(fd);
      fd = -1;
      progress.notify_all();
      return;
    }
  }
}

Result<std::shared_ptr<EventLog>> EventLog::open(const std::string& where, Options options) {
  if (where == "-") {
    int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return Error::sys(errno, "event log: standard error");
    return std::make_shared<EventLog>(fd, "", std::move(options));
  }
  int fd = openLogFile(where);
  if (fd < 0) return Error::sys(errno, "event log: open " + where);
  return std::make_shared<EventLog>(fd, where, std::move(options));
}

EventLog::EventLog(int fd, std::string path, Options options) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->path = std::move(path);
  state_->options = std::move(options);
  writer_ = quietThread([s = state_] { s->run(); });
}

EventLog::~EventLog() { close(); }

void EventLog::emit(LogEvent e) {
  auto now = std::chrono::system_clock::now();
  size_t bytes = sizeof(State::Queued) + e.event.size() + heldBytes(e.fields) + e.laterBytes;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closing) return;
    if (state_->queue.size() >= kQueueLimit || state_->queueBytes + bytes > kQueueBytes) {
      ++state_->dropped;
      return;
    }
    state_->queueBytes += bytes;
    state_->queue.push_back({now, std::move(e)});
    ++state_->queued;
  }
  state_->wake.notify_one();
}

bool EventLog::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mu);
  uint64_t target = state_->queued;
  return state_->progress.wait_for(lock, limit, [&] { return state_->handled >= target || state_->done; });
}

bool EventLog::close(std::chrono::milliseconds limit) {
  if (!writer_.joinable()) return true;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_one();
  bool done = state_->progress.wait_for(lock, limit, [&] { return state_->done; });
  lock.unlock();
  if (done) {
    writer_.join();
  } else {
    writer_.detach();  // it holds its own reference to the state
  }
  std::lock_guard<std::mutex> off(state_->callbackMu);
  state_->callbacksOff = true;
  return done;
}

}  // namespace quarvel
