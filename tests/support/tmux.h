#pragma once
// A real terminal for end-to-end tests: a private tmux server (its own socket in a temporary
// directory, no user configuration) with one detached session of a given size. Only this
// server is ever killed, through its own socket.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// Single-quotes s for /bin/sh.
std::string shQuote(const std::string& s);

class Tmux {
 public:
  // Runs `script` with /bin/sh in a width x height pane whose environment has `env` added;
  // the pane stays open after the script.
  Tmux(int width, int height, const std::string& script, const std::map<std::string, std::string>& env);
  ~Tmux();  // kill-server on this socket only
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool started() const { return started_; }
  // A scratch directory that lives as long as this object.
  const TempDir& dir() const { return dir_; }

  // tmux key names, each sent as its own key press ("C-c", "Up", "Enter", "Space", "j").
  void keys(const std::vector<std::string>& names);
  // Exact bytes, delivered to the pane in one write.
  void bytes(const std::string& raw);

  // A tmux format expanded for the pane, e.g. "#{pane_title}".
  std::string format(const std::string& fmt) const;
  // The visible screen, one line per row; with colours, including SGR sequences.
  std::string screen(bool colours = false) const;
  std::vector<std::string> rows() const;
  // Polls the screen until pred holds; false on time-out.
  bool waitUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout,
                 bool colours = false) const;
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, bool colours = false) const;

 private:
  std::string run(const std::vector<std::string>& args) const;

  TempDir dir_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace testsupport
