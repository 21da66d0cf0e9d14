#include "cmd/agent.h"

#include <cstdio>

namespace quarvel {

int runAgent(const Args&) {
  std::printf("quarvel: running tunnels is not built yet\n");
  return 1;
}

}  // namespace quarvel
