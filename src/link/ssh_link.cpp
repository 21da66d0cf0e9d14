#include "link/ssh_link.h"

#include <chrono>
#include <thread>

#include "state/app.h"

namespace quarvel {

void connectSSH(App& app) {
  while (!app.quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace quarvel
