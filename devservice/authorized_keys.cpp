/*
 * Adds an SSH public key to an authorized_keys file unless a line already carries it. authorizeKey
 * opens the file, creating it when absent, reads all of it, checks it with carriesKey, and appends
 * one line when the key is missing. Failures come back as quarvel::Error built from errno and the
 * path.
 */
#include "authorized_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace devservice {
namespace {

bool readAll(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    out.append(buf, size_t(n));
  }
}

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A line carries the key when its type and base64 appear as neighbouring fields (lines
// written by others may have options before or a comment after them).
bool carriesKey(const std::string& content, const SshPublicKey& key) {
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string prev, field;
    while (fields >> field) {
      if (prev == key.type && field == key.base64) return true;
      prev = field;
    }
  }
  return false;
}

}  // namespace

quarvel::Error authorizeKey(const std::string& path, const SshPublicKey& key) {
  // O_APPEND puts every write at the end of the file, whatever the read offset; mode 0600 applies
  // only when the file is created here.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return quarvel::Error::sys(errno, path);
  std::string content;
  bool ok = readAll(fd, content);
  if (ok && !carriesKey(content, key)) {
    // A newline goes first when the file lacks a trailing one, so the key does not join the last
    // line.
    std::string line = (content.empty() || content.back() == '\n' ? "" : "\n") + key.line() + "\n";
    ok = writeAll(fd, line);
  }
  // errno is read before close, so close cannot change the reported error.
  quarvel::Error err = ok ? quarvel::Error() : quarvel::Error::sys(errno, path);
  close(fd);
  return err;
}

}  // namespace devservice
