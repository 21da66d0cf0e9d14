/*
 * Reads whole files and creates directories with mode 0700. writeFileAtomic writes through a
 * synced temporary file beside the target, then renames or hard-links it into place, using dirName
 * to find where the temporary file goes.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quarvel {
namespace {

Error writeAll(int fd, const std::string& content, const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted write is retried, and a short write advances done so the loop writes the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys(errno, "write " + path);
    done += size_t(n);
  }
  return Error();
}

// Fills a fresh temporary file beside path; on success tmp names it.
Error writeTemp(const std::string& path, const std::string& content, mode_t mode, std::string& tmp) {
  // For "/d/quarvel.yml" the template is "/d/.tmp-quarvel.yml-XXXXXX". mkostemp replaces the six
  // X's and creates the file with mode 0600.
  tmp = dirName(path) + "/.tmp-" + path.substr(path.rfind('/') + 1) + "-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + path);
  Error err = writeAll(fd, content, path);
  if (err.ok() && fchmod(fd, mode) != 0) err = Error::sys(errno, "chmod " + path);
  if (err.ok() && fsync(fd) != 0) err = Error::sys(errno, "sync " + path);
  // close runs even after an earlier error, but only the first error is reported. On any failure
  // the temporary file is unlinked.
  if (::close(fd) != 0 && err.ok()) err = Error::sys(errno, "close " + path);
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

Error readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + path);
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close can change it.
      int e = errno;
      ::close(fd);
      return Error::sys(e, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return Error();
}

std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Slashes before the last component are dropped: "a//b" gives "a". For "/b" no non-slash
  // character precedes the slash, so the result is "/".
  size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::sys(ENOTDIR, "mkdir " + dir);
  }
  std::string parent = dirName(dir);
  // The recursion stops at "/" or ".", whose dirName is itself.
  if (parent != dir) {
    if (Error err = makeDirs(parent); !err.ok()) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // EEXIST from a concurrent creator counts as success when the path is now a directory.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::sys(errno, "mkdir " + dir);
  }
  // The umask may have taken bits away.
  if (::chmod(dir.c_str(), 0700) != 0) return Error::sys(errno, "chmod " + dir);
  return Error();
}

Error writeFileAtomic(const std::string& path, const std::string& content, mode_t mode, Existing existing) {
  std::string tmp;
  if (Error err = writeTemp(path, content, mode, tmp); !err.ok()) return err;
  // link() fails on an existing target where rename() would replace it.
  int rc = existing == Existing::Replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
  int e = errno;
  // With Keep the temporary name is removed even on success, so the file remains only under path,
  // through the hard link.
  if (rc != 0 || existing == Existing::Keep) ::unlink(tmp.c_str());
  if (rc != 0) return Error::sys(e, (existing == Existing::Replace ? "rename " : "link ") + path);
  return Error();
}

}  // namespace quarvel
