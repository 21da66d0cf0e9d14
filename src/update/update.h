#pragma once
#include <string>

namespace quarvel {

struct App;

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

// Ctrl+U: downloads and verifies the announced release, replaces the executable, restarts.
void tryUpdate(App& app, const std::string& packageList = kPackageFileList);
// What to run instead when the executable at exePath cannot, or must not, be replaced in
// place by the release of the given version.
std::string updateHint(const App& app, const std::string& exePath, const std::string& version,
                       const std::string& packageList = kPackageFileList);
// True when the package file list at packageList names exePath, directly or through
// symbolic links.
bool packageOwns(const std::string& packageList, const std::string& exePath);
// Ends an update that did not restart the agent, leaving note for the dashboard.
void finishUpdate(App& app, const std::string& note);

}  // namespace quarvel
