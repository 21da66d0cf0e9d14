/*
 * Downloads a release asset into a fresh temporary file beside the executable and checks it before
 * it can be used. stageBinary creates the file with mkostemp and streams the download into it
 * through writeAll. verify then fetches the published list, hashes the file, compares the two
 * ignoring case, and only then makes the file executable. Any failure after the file exists
 * removes it.
 */
#include "update/stage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "update/checksum.h"

namespace quarvel {
namespace {

// Loops because write may take only part of a piece. An error goes back through the sink and stops
// the download.
Error writeAll(int fd, const std::string& path, std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys(errno, "write " + path);
    piece.remove_prefix(size_t(n));
  }
  return {};
}

// The listed digest may be in upper case while fileSHA256 gives lower case, so case is ignored;
// the lengths must still match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The checks once the whole asset is on disk, in order: list, hash, comparison, mode.
Error verify(const std::string& base, const std::string& name, const std::string& path, long timeoutMs) {
  std::string published, actual;
  if (Error e = fetchChecksum(base + "/SHA256SUMS", name, published, timeoutMs); !e.ok()) {
    return Error::wrap("checksum unavailable: ", e);
  }
  if (Error e = fileSHA256(path, actual); !e.ok()) return Error::wrap("could not hash download: ", e);
  if (!equalFold(published, actual)) return Error::msg("checksum mismatch — update aborted");
  if (chmod(path.c_str(), 0755) != 0) return Error::wrap("chmod failed: ", Error::sys(errno, "chmod " + path));
  return {};
}

}  // namespace

Error stageBinary(const std::string& base, const std::string& name, const std::string& dir,
                  std::string& staged, long timeoutMs) {
  // mkostemp replaces the six X's in place through path.data() with a unique suffix, so afterwards
  // path names the file it created.
  std::string path = dir + "/.quarvel-update-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + path);

  Error err = downloadTo(
      base + "/" + name, [fd, &path](std::string_view piece) { return writeAll(fd, path, piece); }, timeoutMs);
  close(fd);  // a failed close changes nothing: the hash below reads what reached the file
  // A download error is wrapped and skips verification; otherwise verify's result stands.
  err = !err.ok() ? Error::wrap("download failed: ", err) : verify(base, name, path, timeoutMs);
  if (!err.ok()) {
    unlink(path.c_str());
    return err;
  }
  staged = path;
  return {};
}

}  // namespace quarvel
