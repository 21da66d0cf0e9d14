/*
 * Manages the terminal of standard input: switching it to raw mode, keeping the mode to return to
 * in a Terminal shared between threads, and reading Ctrl+C and Ctrl+U on a detached thread.
 * Terminal's mutex orders restoring the mode against dashboard writes, and writeStdout pushes
 * whole strings out despite short writes.
 */
#include "ui/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <thread>


namespace quarvel {

bool isInteractive() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

Error enterRawMode(int fd, struct termios& saved) {
  if (tcgetattr(fd, &saved) != 0) return Error::sys(errno, "tcgetattr");
  struct termios raw = saved;
  // Turns off input translation (CR to NL among it, so Enter reads as 13), output processing,
  // echo, line buffering and signal keys, so Ctrl+C arrives as byte 3; characters become 8 bits
  // wide.
  raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~tcflag_t(OPOST);
  raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read blocks until at least one byte arrives, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return Error::sys(errno, "tcsetattr");
  return {};
}

void Terminal::rawModeOn(const struct termios& saved) {
  MutexLock lock(mu_);
  saved_ = saved;
}

bool Terminal::inRawMode() const {
  MutexLock lock(mu_);
  return saved_.has_value();
}

void Terminal::restore() {
  // Applied under the lock, so a second caller returns only once the terminal is back.
  MutexLock lock(mu_);
  if (!saved_) return;
  tcsetattr(inputFd_, TCSANOW, &*saved_);
  saved_.reset();
}

void Terminal::writeUnlessQuit(std::string_view s, const QuitSignal& quit) {
  MutexLock lock(mu_);
  if (quit.isSet()) return;
  writeStdout(s);
}

void rawModeStep(Terminal& term, std::function<void()> stop, std::function<void()> update) {
  if (!isInteractive()) return;
  struct termios saved;
  if (!enterRawMode(term.inputFd(), saved).ok()) return;
  term.rawModeOn(saved);
  // The detached thread ends only when input ends, a read fails, or Ctrl+C is seen.
  std::thread([fd = term.inputFd(), stop = std::move(stop), update = std::move(update)] {
    keyLoop(fd, stop, update);
  }).detach();
}

bool scanKeys(std::string_view bytes, const std::function<void()>& onUpdate) {
  for (char c : bytes) {
    if (c == 3) return true;
    if (c == 21) onUpdate();
  }
  return false;
}

void keyLoop(int fd, std::function<void()> stop, std::function<void()> update) {
  char buf[8];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of input; like a failed read, it ends the loop without calling stop.
    if (n <= 0) return;
    if (scanKeys(std::string_view(buf, size_t(n)), update)) {
      stop();
      return;
    }
  }
}

void writeStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write, or an error other than EINTR, gives up and leaves the rest unwritten.
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

}  // namespace quarvel
