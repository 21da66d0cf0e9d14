/*
 * Turns the command line into an exit status. A first argument asking for help, the version or
 * config is answered at once. Anything else goes through parseArgs, whose outcome either prints
 * usage, prints a host-header error with status 1, or passes the parsed arguments to runAgent.
 */
#include "cmd/run.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/agent.h"
#include "cmd/args.h"
#include "cmd/usage.h"
#include "cmd/authtoken.h"
#include "state/version.h"

namespace quarvel {

int runMain(int argc, char** argv) {
  // argv[0] is left out, so args[0] is the first argument the user typed.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only the first argument selects a one-shot answer; the rest is then not parsed.
  if (!args.empty()) {
    const std::string& first = args[0];
    if (first == "--help" || first == "-h" || first == "help") return usage();
    if (first == "--version" || first == "version" || first == "-v") {
      std::printf("quarvel %s\n", agentVersion);
      return 0;
    }
    if (first == "config") return cmdConfig(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  ParsedArgs parsed = parseArgs(args);
  switch (parsed.outcome) {
    case ParsedArgs::Outcome::Usage:
      return usage();
    case ParsedArgs::Outcome::BadHostHeader:
      std::fputs(badHostHeaderText(parsed.rejected).c_str(), stdout);
      return 1;
    case ParsedArgs::Outcome::Run:
      break;
  }
  return runAgent(parsed.args);
}

}  // namespace quarvel
