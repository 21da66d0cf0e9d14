#include "cmd/agent.h"

#include <cstdio>

#include "config/config.h"

namespace quarvel {

int runAgent(const Args&) {
  Config cfg = loadConfig();
  requireToken(cfg);
  std::printf("quarvel: running tunnels is not built yet\n");
  return 1;
}

}  // namespace quarvel
