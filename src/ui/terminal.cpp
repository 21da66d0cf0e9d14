#include "ui/terminal.h"

#include <unistd.h>

#include "state/app.h"

namespace quarvel {

bool isInteractive() { return isatty(0) && isatty(1); }
void rawModeStep(App&, std::function<void()>) {}
void keyLoop(App&, std::function<void()>) {}
void restoreTerm(App&) {}

}  // namespace quarvel
