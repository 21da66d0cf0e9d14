#pragma once
#include <termios.h>

#include <functional>
#include <optional>
#include <string_view>

#include "state/error.h"
#include "state/mutex.h"
#include "state/quit.h"

namespace quarvel {

// The terminal of this run: standard input's saved mode while raw mode is on. Owned by the run
// sequence and shared by the key reader, the dashboard, the shutdown and the update's restart.
// The saved mode is taken and cleared under the lock, so the shutdown and an update task can
// both restore safely; the dashboard writes under the same lock, and not at all once quit is
// set, so no frame lands after the terminal was restored.
class Terminal {
 public:
  // Standard input, or the given descriptor for tests.
  explicit Terminal(int inputFd = 0) : inputFd_(inputFd) {}
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int inputFd() const { return inputFd_; }
  // Raw mode went on with `saved` as the mode to return to.
  void rawModeOn(const struct termios& saved) EXCLUDES(mu_);
  bool inRawMode() const EXCLUDES(mu_);
  // Puts the terminal back into its saved mode; idempotent and safe from two threads.
  void restore() EXCLUDES(mu_);
  // Writes s to standard output unless quit is set.
  void writeUnlessQuit(std::string_view s, const QuitSignal& quit) EXCLUDES(mu_);

 private:
  const int inputFd_;
  mutable Mutex mu_;
  std::optional<struct termios> saved_ GUARDED_BY(mu_);
};

// True when standard input and standard output are both terminals.
bool isInteractive();
// Switches fd to raw mode with immediate effect and returns the mode it had before in saved.
Error enterRawMode(int fd, struct termios& saved);
// The raw-mode step of the run sequence: when interactive, switches standard input to raw
// mode, records the saved mode in term, and starts keyLoop on a thread of its own.
void rawModeStep(Terminal& term, std::function<void()> stop, std::function<void()> update);
// Reads keys until the end of input: Ctrl+C calls stop and ends the loop, Ctrl+U calls update
// (which must not block the keyboard: it starts the update on a thread of its own).
void keyLoop(int fd, std::function<void()> stop, std::function<void()> update);
// Acts on the bytes of one read: calls onUpdate for every Ctrl+U until a Ctrl+C, and
// returns true when a Ctrl+C was seen (the bytes after it are not looked at).
bool scanKeys(std::string_view bytes, const std::function<void()>& onUpdate);

// Writes all of s to standard output, in one write when the terminal takes it; errors are
// ignored.
void writeStdout(std::string_view s);

}  // namespace quarvel
