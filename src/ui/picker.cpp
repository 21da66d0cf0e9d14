#include "ui/picker.h"

#include <cstdio>
#include <cstdlib>

#include "state/app.h"

namespace quarvel {

void pickTunnels(App&, bool) {
  std::printf("quarvel: reserved endpoints are not supported yet; use quarvel http <port>\n");
  std::exit(1);
}

}  // namespace quarvel
