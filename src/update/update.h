#pragma once
#include <optional>
#include <string>

#include "state/events.h"
#include "state/status.h"

namespace quarvel {


// Release files are named for the system and processor they run on; the processor as Debian
// names it, so the Debian package shares it.
#if defined(__APPLE__)
#define QUARVEL_RELEASE_OS "darwin"
#elif defined(__linux__)
#define QUARVEL_RELEASE_OS "linux"
#else
#error "no release asset for this operating system"
#endif
#if defined(__x86_64__)
#define QUARVEL_RELEASE_ARCH "amd64"
#elif defined(__aarch64__)
#define QUARVEL_RELEASE_ARCH "arm64"
#else
#error "no release asset for this processor"
#endif
inline constexpr const char* kReleaseArch = QUARVEL_RELEASE_ARCH;
// The release asset of this build: "quarvel-<os>-<arch>".
inline constexpr const char* kReleaseAsset = "quarvel-" QUARVEL_RELEASE_OS "-" QUARVEL_RELEASE_ARCH;
#undef QUARVEL_RELEASE_OS
#undef QUARVEL_RELEASE_ARCH

// Releases live under the control-API base URL.
inline constexpr const char* kReleasePath = "/downloads/agent";

// Where dpkg lists the files of the installed Debian package, which are dpkg's to replace.
inline constexpr const char* kPackageFileList = "/var/lib/dpkg/info/quarvel.list";

// The executable replaced by an update: the agent restarts from here.
struct Replaced {
  std::string exe;      // the path it was written to, links resolved
  std::string version;  // the version it has
};

// Ctrl+U: claims the update (one at a time), downloads and verifies the announced release and
// replaces the executable with it. Gives the replaced executable; otherwise nothing, with the
// outcome in updateNote. Tells events when it starts and when it fails.
// apiBase is the control-API base URL, under which releases live.
std::optional<Replaced> tryUpdate(UpdateStatus& status, const std::string& apiBase, AgentEvents& events,
                                  const std::string& packageList = kPackageFileList) EXCLUDES(status.mu);
// What to run instead when the executable at exePath cannot, or must not, be replaced in
// place by the release of the given version.
std::string updateHint(const std::string& apiBase, const std::string& exePath, const std::string& version,
                       const std::string& packageList = kPackageFileList);
// True when the package file list at packageList names exePath, directly or through
// symbolic links.
bool packageOwns(const std::string& packageList, const std::string& exePath);
// Ends an update that did not restart the agent, leaving note for the dashboard.
void finishUpdate(UpdateStatus& status, const std::string& note) EXCLUDES(status.mu);

}  // namespace quarvel
