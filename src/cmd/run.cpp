#include "cmd/run.h"

#include <cstdio>
#include <cstring>

#include "cmd/agent.h"
#include "state/version.h"

namespace quarvel {

int runMain(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0 ||
                   std::strcmp(argv[1], "-v") == 0)) {
    std::printf("quarvel %s\n", agentVersion);
    return 0;
  }
  return runAgent(Args{});
}

}  // namespace quarvel
