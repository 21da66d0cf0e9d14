#pragma once
#include <optional>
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

// The executable replaced by an update: the agent restarts from here.
struct Replaced {
  std::string exe;      // the path it was written to, links resolved
  std::string version;  // the version it has
};

// Ctrl+U: claims the update (one at a time), downloads and verifies the announced release and
// replaces the executable with it. Gives the replaced executable; otherwise nothing, with the
// outcome in updateNote.
std::optional<Replaced> tryUpdate(App& app);
// What to run instead when the executable at exePath cannot be replaced in place.
std::string updateHint(const App& app, const std::string& exePath);
// Ends an update that did not restart the agent, leaving note for the dashboard.
void finishUpdate(App& app, const std::string& note);

}  // namespace quarvel
