#include "ui/dashboard.h"

#include <chrono>
#include <thread>

#include "state/app.h"

namespace quarvel {

void drawLoop(App& app) {
  while (!app.quit.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace quarvel
