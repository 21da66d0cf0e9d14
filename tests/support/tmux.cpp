/*
 * Drives a tmux server on a private socket inside its own TempDir. The constructor starts a
 * detached session of the given size that runs the script. Every later query or key press is a
 * separate tmux client Child with a 10 s limit, screens are read with capture-pane, and the
 * destructor kills the server.
 */
#include "support/tmux.h"

#include <sstream>
#include <thread>

namespace testsupport {
namespace {

constexpr const char* kTmux = "/usr/bin/tmux";
constexpr auto kCommandLimit = std::chrono::seconds(10);

}  // namespace

std::string shQuote(const std::string& s) {
  std::string out = "'";
  // Wraps the string in single quotes and writes each quote as '\''; e.g. it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Tmux::Tmux(int width, int height, const std::string& script, const std::map<std::string, std::string>& env)
    : socket_(dir_.file("tmux.sock")) {
  // No status line, so the pane is the whole window. The shell then waits until the server
  // is killed, so the script's last screen can still be read.
  writeFile(dir_.file("tmux.conf"), "set -g status off\n");
  writeFile(dir_.file("script.sh"), script + "\nexec sleep 600\n");
  std::vector<std::string> args = {"-f", dir_.file("tmux.conf"), "new-session", "-d",
                                   "-x", std::to_string(width),  "-y",          std::to_string(height)};
  for (const auto& [k, v] : env) {
    args.push_back("-e");
    args.push_back(k + "=" + v);
  }
  args.push_back("/bin/sh " + shQuote(dir_.file("script.sh")));
  std::vector<std::string> argv = {kTmux, "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  // An empty TMUX value unsets the variable in the child, so tmux does not treat the call as
  // nested inside another session.
  Child c(argv, {{"TMUX", ""}});
  auto st = c.wait(kCommandLimit);
  // Started only when the client exited with 0 within the limit.
  started_ = st && *st == 0;
}

Tmux::~Tmux() {
  Child c({kTmux, "-S", socket_, "kill-server"}, {{"TMUX", ""}});
  c.wait(kCommandLimit);
}

std::string Tmux::run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kTmux, "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, {{"TMUX", ""}});
  c.wait(kCommandLimit);
  return c.out();
}

void Tmux::keys(const std::vector<std::string>& names) {
  // One client per key name, e.g. {"Up", "Enter"} runs two send-keys calls.
  for (const auto& k : names) run({"send-keys", "-t", "0", k});
}

void Tmux::bytes(const std::string& raw) {
  std::vector<std::string> args = {"send-keys", "-t", "0", "-H"};
  char hex[3];
  for (unsigned char c : raw) {
    // Two hex digits per byte plus the terminator fit in hex[3]; e.g. ESC [ A becomes 1b 5b 41.
    std::snprintf(hex, sizeof hex, "%02x", c);
    args.push_back(hex);
  }
  run(args);
}

std::string Tmux::format(const std::string& fmt) const {
  std::string out = run({"display-message", "-p", "-t", "0", fmt});
  // display-message -p prints the expanded format with a trailing newline, which is dropped here.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Tmux::screen(bool colours) const {
  if (colours) return run({"capture-pane", "-p", "-e", "-t", "0"});
  return run({"capture-pane", "-p", "-t", "0"});
}

std::vector<std::string> Tmux::rows() const {
  std::vector<std::string> out;
  std::istringstream in(screen());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Tmux::waitUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout,
                     bool colours) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The screen is checked before the deadline, so a zero timeout still looks once.
    if (pred(screen(colours))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Tmux::waitFor(const std::string& needle, std::chrono::milliseconds timeout, bool colours) const {
  // A plain substring match on the captured screen.
  return waitUntil([&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout,
                   colours);
}

}  // namespace testsupport
