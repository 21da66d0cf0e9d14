#pragma once
#include <string>

namespace quarvel {

struct App;

// The release asset of this build: "quarvel-<os>-<arch>".
inline constexpr const char* kReleaseAsset =
#if defined(__APPLE__)
    "quarvel-darwin-"
#elif defined(__linux__)
    "quarvel-linux-"
#else
#error "no release asset for this operating system"
#endif
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
#error "no release asset for this processor"
#endif

// Releases live under the control-API base URL.
inline constexpr const char* kReleasePath = "/downloads/agent";

// Ctrl+U: downloads and verifies the announced release, replaces the executable, restarts.
void tryUpdate(App& app);
// What to run instead when the executable at exePath cannot be replaced in place.
std::string updateHint(const App& app, const std::string& exePath);
// Ends an update that did not restart the agent, leaving note for the dashboard.
void finishUpdate(App& app, const std::string& note);

}  // namespace quarvel
