/*
 * Records at start-up where the executable lives, the working directory and the arguments in one
 * process-wide Startup. It also turns that record into an absolute path for the self-update. The
 * path comes from _NSGetExecutablePath on macOS and from the /proc/self/exe link elsewhere.
 */
#include "update/startup.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace quarvel {
namespace {

std::string executablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  // This first call only reports the size needed, terminating null included; the null is trimmed
  // off below.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(path.find('\0'));
  return path;
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating null. A result that fills the whole buffer may have been cut
  // short, so it is rejected.
  return n > 0 && size_t(n) < sizeof buf ? std::string(buf, size_t(n)) : "";
#endif
}

}  // namespace

Startup& startup() {
  static Startup* s = new Startup();  // never destroyed: threads may outlive main
  return *s;
}

void recordStartup(int argc, char** argv) {
  Startup& s = startup();
  s.exe = executablePath();
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf)) s.cwd = buf;
  else s.cwdErr = Error::sys(errno, "getwd");
  s.argv.assign(argv, argv + argc);
}

Error locateExecutable(const Startup& s, std::string& path) {
  if (s.exe.empty()) return Error::msg("cannot find executable path");
  path = s.exe;
  if (path[0] == '/') return {};
  if (!s.cwdErr.ok()) return s.cwdErr;
  // A leading "./" is dropped, so "./bin/q" with the working directory "/opt" becomes
  // "/opt/bin/q"; a path of just "./" is kept.
  if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
  path = s.cwd + "/" + path;
  return {};
}

}  // namespace quarvel
