/*
 * Runs test code as the user nobody when the tests run as root, and as the current user otherwise.
 * unprivileged wraps a shell script in a setpriv command line. runUnprivileged forks; the child
 * drops group then user ids and writes fn's result through a pipe, prefixed with "+", or a lone
 * "-" when the drop failed. The parent reads for at most 20 seconds, then kills and reaps the
 * child.
 */
#include "support/unprivileged.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/tmux.h"

namespace testsupport {
namespace {

// Reads until EOF, a read error or the deadline, recomputing the remaining poll time on each pass,
// so a child that never closes its end costs at most the timeout.
std::string readAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

std::string unprivileged(const std::string& script) {
  if (geteuid() != 0) return script;
  return "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
         " --clear-groups /bin/sh -c " + shQuote(script);
}

std::optional<std::string> runUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group must change first: once setuid has dropped root, setgid is no longer permitted.
    bool dropped = geteuid() != 0 || (setgid(kNobody) == 0 && setuid(kNobody) == 0);
    // The prefix tells a failed drop apart from fn returning an empty string.
    std::string result = dropped ? "+" + fn() : "-";
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    // _exit skips atexit handlers and static destructors, which belong to the parent's copy of the
    // process state.
    _exit(0);
  }
  close(fds[1]);
  std::string out = pid > 0 ? readAll(fds[0], std::chrono::seconds(20)) : "";
  close(fds[0]);
  if (pid > 0) {
    kill(pid, SIGKILL);  // no-op when it has exited; a hung child must not outlive the test
    waitpid(pid, nullptr, 0);
  }
  // Empty output means fork failed or the child died before writing.
  if (out.empty() || out[0] != '+') return std::nullopt;
  return out.substr(1);
}

}  // namespace testsupport
