/*
 * Implements config add-authtoken: it saves the token, then reloads the configuration to check it
 * with whoAmI and to register the agent key, printing a marked line for each outcome. Only a usage
 * error or a failed save makes the exit status 1; a failed check or registration is printed, and
 * the command still returns 0.
 */
#include "cmd/authtoken.h"

#include <cstdio>
#include <ctime>

#include "api/client.h"
#include "api/endpoints.h"
#include "cmd/usage.h"
#include "config/config.h"
#include "link/agent_key.h"
#include "state/palette.h"
#include "state/text.h"

namespace quarvel {
namespace {

// "YYYY/MM/DD HH:MM:SS <error>" on standard error; gives the exit status 1.
int fatal(const Error& err) {
  // The message is stamped with local time; the 32-byte buffer holds the 19-character format.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, err.text().c_str());
  return 1;
}

void checkToken(const ApiTarget& target) {
  Result<Account> w = whoAmI(target);
  if (!w.ok()) {
    // Text from the service goes through escapeControls before it reaches the terminal.
    std::printf("%s✗%s Token check failed: %s\n", color::error, color::reset, escapeControls(w.error().text()).c_str());
  } else {
    std::printf("%s✓%s Authenticated as %s (%s)\n", color::ok, color::reset, escapeControls(w.value().username).c_str(),
                escapeControls(w.value().email).c_str());
  }
}

void registerThisDevice(const Config& cfg, const ApiTarget& target) {
  Result<std::string> r = registerKey(cfg, target);
  if (!r.ok()) {
    std::printf("%s!%s Could not register the agent key yet (%s) — will retry on first tunnel.\n", color::warn,
                color::reset, escapeControls(r.error().text()).c_str());
  } else {
    std::printf("%s✓%s Agent key registered (%s)\n", color::ok, color::reset, escapeControls(r.value()).c_str());
  }
}

}  // namespace

int cmdConfig(const std::vector<std::string>& args) {
  // The subcommand and a non-empty token are both required, e.g. add-authtoken abc; anything else
  // prints the usage text.
  if (args.size() < 2 || args[0] != "add-authtoken" || args[1].empty()) return usage();
  Result<std::string> path = saveToken(args[1]);
  if (!path.ok()) return fatal(path.error());
  std::printf("%s✓%s Authtoken saved to %s\n", color::ok, color::reset, path.value().c_str());
  // A token in the environment overrides the file just written, so the user is warned that the
  // saved token may not be the one used.
  if (!envOr("QUARVEL_AUTHTOKEN").empty()) {
    std::printf("%s!%s QUARVEL_AUTHTOKEN is set in your environment and OVERRIDES the saved token — unset it if "
                "you meant to switch accounts.\n",
                color::warn, color::reset);
  }
  std::fflush(stdout);  // the checks below may take up to 10 s each

  // The configuration as now saved; no fingerprint, so these requests carry no key header.
  Config cfg = loadConfig();
  ApiTarget target{cfg.api, cfg.token, ""};
  checkToken(target);
  std::fflush(stdout);
  // Runs even when the token check failed; a failed registration only prints a warning.
  registerThisDevice(cfg, target);
  std::printf("%s!%s Restart any running quarvel agents to pick up the new token.\n", color::warn, color::reset);
  std::printf("\nStart tunneling:\n");
  std::printf("  %squarvel%s             all your reserved endpoints\n", color::warn, color::reset);
  std::printf("  %squarvel http 3000%s   one local port on a random URL\n", color::warn, color::reset);
  return 0;
}

}  // namespace quarvel
