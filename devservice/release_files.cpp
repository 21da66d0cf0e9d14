/*
 * Reads a whole regular file from one directory by a validated bare name, giving nullopt on any
 * refusal or read error.
 */
#include "release_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace devservice {

bool isReleaseFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<std::string> readReleaseFile(const std::string& dir, const std::string& name) {
  if (dir.empty() || !isReleaseFileName(name)) return std::nullopt;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps open from waiting on a FIFO that
  // fstat then rejects.
  int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) data.append(buf, size_t(n));
    }
    // Only a clean end of file (n == 0) keeps the data; a read error other than EINTR gives
    // nullopt.
    if (n == 0) out = std::move(data);
  }
  close(fd);
  return out;
}

}  // namespace devservice
